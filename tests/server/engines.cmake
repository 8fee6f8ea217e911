# The offline engines: audio decoding (with the program's own compression), clean-up, pocketsphinx,
# speech.
talvona_test(server_engines_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audio_decode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/offline_clean_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sphinx_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/speech_test.cpp
  LIBS backend_engines providers talvona_platform)
