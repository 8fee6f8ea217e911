# The service under load and the upload turnaround.
if(TARGET backend)
  add_executable(server_minimal_baseline ${CMAKE_CURRENT_LIST_DIR}/minimal_server.cpp)
  target_link_libraries(server_minimal_baseline PRIVATE Boost::boost Threads::Threads)
  talvona_bench(server_upload_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp
    LIBS backend providers device)
endif()
