# The interface texts: one table in six languages and its lookups, in a library of their own so that
# the menu, the overlay and the tests can use them without the rest of the program.
add_library(dictate_app_texts STATIC ${CMAKE_CURRENT_LIST_DIR}/texts.cpp)
target_include_directories(dictate_app_texts PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(dictate_app_texts PUBLIC dictate_rt)
