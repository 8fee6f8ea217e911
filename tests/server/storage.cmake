# Storage: the suite every implementation runs, the SQLite file's own cases, the admin commands.
talvona_test(server_storage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_contract_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sqlite_storage_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/admin_test.cpp
  LIBS backend_storage)
