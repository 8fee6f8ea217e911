# The dictation session: the realtime link (Beast, in realtime.cpp only), text insertion, read-aloud and the
# session itself. Included by core/CMakeLists.txt.
target_sources(dictate_rt PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/realtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime_msg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recordings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clean_guard.cpp
)
target_link_libraries(dictate_rt
  PUBLIC nlohmann_json::nlohmann_json
  PRIVATE providers device)
# Beast's templates make the realtime link the biggest piece of the program's code; it waits on the
# network, not the processor, so it is built for size: the pages of code a running program keeps
# mapped shrink with it. (GCC only: clang 14 cannot assemble some of its coroutines at -Os.)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/realtime.cpp PROPERTIES
  COMPILE_OPTIONS "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<CXX_COMPILER_ID:GNU>>:-Os>")
