# The cached server status and the support chat client.
target_sources(device PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status.cpp)
target_link_libraries(device PUBLIC nlohmann_json::nlohmann_json)
