# The offline transcriber's word error rate and real-time factor (a plain program, not a microbenchmark).
talvona_bench(server_wer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wer_bench.cpp
  LIBS backend_engines talvona_platform)
