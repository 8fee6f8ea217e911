# The HTTP service, its options and the executable; it joins once engines and storage are there.
foreach(_dep backend_engines backend_storage)
  if(NOT TARGET ${_dep})
    message(STATUS "talvona-server: waiting for ${_dep}")
    return()
  endif()
endforeach()

add_library(backend STATIC
  ${CMAKE_CURRENT_LIST_DIR}/api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime.cpp
)
target_include_directories(backend PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(backend PRIVATE TALVONA_VERSION="${PROJECT_VERSION}")
target_link_libraries(backend PUBLIC backend_engines backend_storage providers device spdlog::spdlog
  nlohmann_json::nlohmann_json Boost::program_options OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_executable(talvona-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
if(NOT APPLE)
  # The back end maps OpenSSL anyway: the HTTP client's TLS is linked in, not loaded as a module.
  target_sources(talvona-server PRIVATE ${PROJECT_SOURCE_DIR}/service/tls_openssl.cpp)
endif()
target_compile_definitions(talvona-server PRIVATE TALVONA_VERSION="${PROJECT_VERSION}")
target_link_libraries(talvona-server PRIVATE backend)
