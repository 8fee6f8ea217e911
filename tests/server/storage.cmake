# Storage: the suite every implementation runs, each engine's own cases, the admin commands.
#
# The PostgreSQL tests share one private cluster per ctest run: the fixture's first test starts it
# (tests/server/pg_cluster.sh, state in the build folder), its last stops it, also when tests failed.
# A test binary run by hand starts a cluster of its own instead.
set(TALVONA_PG_STATE ${CMAKE_CURRENT_BINARY_DIR}/pg-cluster)
set(TALVONA_PG_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/pg_cluster.sh)
add_test(NAME postgres_cluster.start COMMAND bash ${TALVONA_PG_SCRIPT} start ${TALVONA_PG_STATE})
add_test(NAME postgres_cluster.stop COMMAND bash ${TALVONA_PG_SCRIPT} stop ${TALVONA_PG_STATE})
set_tests_properties(postgres_cluster.start PROPERTIES FIXTURES_SETUP postgres_cluster)
set_tests_properties(postgres_cluster.stop PROPERTIES FIXTURES_CLEANUP postgres_cluster)
set(TALVONA_PG_TEST_PROPERTIES FIXTURES_REQUIRED postgres_cluster ENVIRONMENT TALVONA_TEST_PG_STATE=${TALVONA_PG_STATE}
  ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=string_append: suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp")

talvona_test(server_storage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/storage_contract_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sqlite_storage_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/postgres_storage_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/admin_test.cpp
  LIBS backend_storage
  PROPERTIES ${TALVONA_PG_TEST_PROPERTIES})
target_compile_definitions(server_storage_test PRIVATE PG_CLUSTER_SCRIPT="${TALVONA_PG_SCRIPT}")
