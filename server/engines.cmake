# Offline engines: audio decoding (FFmpeg's libraries), pocketsphinx, the plain clean-up, speech
# (espeak-ng's library, MP3 by FFmpeg's).
# pocketsphinx's own IMPORTED_TARGET insists on a sphinxbase include folder Debian does not ship,
# so its pkg-config variables are used directly.
pkg_get_variable(POCKETSPHINX_MODELDIR pocketsphinx modeldir)
add_library(backend_engines STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sphinx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_clean.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speech.cpp
)
target_include_directories(backend_engines PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(backend_engines SYSTEM PRIVATE ${POCKETSPHINX_INCLUDE_DIRS})
target_compile_definitions(backend_engines PRIVATE TALVONA_SPHINX_MODEL="${POCKETSPHINX_MODELDIR}/en-us")
target_link_libraries(backend_engines
  PUBLIC spdlog::spdlog Threads::Threads
  PRIVATE PkgConfig::FFMPEG PkgConfig::ESPEAK_NG ${POCKETSPHINX_LIBRARIES})
