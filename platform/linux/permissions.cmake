# What the X server offers in place of the privacy permissions of other systems.
target_sources(talvona_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/permissions_linux.cpp)
