# Storage in one SQLite file, and the makers' admin commands on it.
add_library(backend_storage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/admin.cpp)
target_include_directories(backend_storage PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(backend_storage PUBLIC PkgConfig::SQLITE3 Boost::program_options)
