# Storage: one SQLite file, or a PostgreSQL database that several server processes share; each
# engine's schema comes from its file in schema/, embedded at build time. Also the makers' admin
# commands on either.
pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)

set(_schema_headers)
foreach(_engine sqlite postgres)
  string(TOUPPER ${_engine} _upper)
  set(_header ${CMAKE_CURRENT_BINARY_DIR}/generated/server/schema_${_engine}.h)
  add_custom_command(OUTPUT ${_header}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_LIST_DIR}/schema/${_engine}.sql -DOUT=${_header}
            -DNAME=${_upper}_SCHEMA -P ${CMAKE_CURRENT_LIST_DIR}/schema/embed.cmake
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/schema/${_engine}.sql ${CMAKE_CURRENT_LIST_DIR}/schema/embed.cmake
    COMMENT "Embedding the ${_engine} schema"
    VERBATIM)
  list(APPEND _schema_headers ${_header})
endforeach()

add_library(backend_storage STATIC
  ${CMAKE_CURRENT_LIST_DIR}/storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite_storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/postgres_storage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/admin.cpp
  ${_schema_headers})
target_include_directories(backend_storage PUBLIC ${PROJECT_SOURCE_DIR}
  PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(backend_storage PUBLIC PkgConfig::SQLITE3 PkgConfig::PQXX Boost::program_options)
