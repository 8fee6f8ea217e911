# The service against the program's own client, over loopback.
if(TARGET talvona-server)
  talvona_test(server_api_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp ${CMAKE_CURRENT_LIST_DIR}/engine_setup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tts_api_test.cpp
    LIBS backend providers device spdlog::spdlog PkgConfig::HTTPLIB)
  target_compile_definitions(server_api_test PRIVATE TALVONA_SERVER_EXE="$<TARGET_FILE:talvona-server>")
  add_dependencies(server_api_test talvona-server)
endif()

# Support messages the server confirmed survive kills of the server process.
if(TARGET talvona-server)
  pkg_check_modules(SQLITE3_FOR_TEST REQUIRED IMPORTED_TARGET sqlite3)
  talvona_test(server_crash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/crash_test.cpp
    LIBS PkgConfig::HTTPLIB PkgConfig::SQLITE3_FOR_TEST nlohmann_json::nlohmann_json)
  target_compile_definitions(server_crash_test PRIVATE TALVONA_SERVER_EXE="$<TARGET_FILE:talvona-server>")
  add_dependencies(server_crash_test talvona-server)
endif()

# Two server processes on one port and one PostgreSQL database, a hundred devices at once.
if(TARGET talvona-server)
  talvona_test(server_scale_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/scale_test.cpp
    LIBS backend_storage PkgConfig::HTTPLIB nlohmann_json::nlohmann_json
    PROPERTIES ${TALVONA_PG_TEST_PROPERTIES})
  target_compile_definitions(server_scale_test PRIVATE TALVONA_SERVER_EXE="$<TARGET_FILE:talvona-server>"
    PG_CLUSTER_SCRIPT="${TALVONA_PG_SCRIPT}")
  add_dependencies(server_scale_test talvona-server)
endif()

# Live transcription: the server's tokens and WebSocket sessions against the program's own realtime
# client, with the offline engine and flite's speech.
if(TARGET talvona-server)
  talvona_test(server_realtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_test.cpp
    LIBS backend dictate_rt device providers talvona_platform PkgConfig::HTTPLIB OpenSSL::Crypto)
endif()
