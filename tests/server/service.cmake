# The service against the program's own client, over loopback.
if(TARGET talvona-server)
  talvona_test(server_api_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_setup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tts_api_test.cpp
    LIBS backend providers device spdlog::spdlog PkgConfig::HTTPLIB)
  target_compile_definitions(server_api_test PRIVATE TALVONA_SERVER_EXE="$<TARGET_FILE:talvona-server>")
  add_dependencies(server_api_test talvona-server)
endif()
