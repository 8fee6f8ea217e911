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
  PRIVATE providers device OpenSSL::SSL OpenSSL::Crypto)
