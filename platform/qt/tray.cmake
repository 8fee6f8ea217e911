# The tray menu on Qt 6 Widgets (the status-bar application of Linux).
set(_talvona_tray_sources ${CMAKE_CURRENT_LIST_DIR}/status_bar_qt.cpp ${CMAKE_CURRENT_LIST_DIR}/digest_qt.cpp)
if(NOT TARGET talvona_platform_qt)
  add_library(talvona_platform_qt STATIC ${_talvona_tray_sources})
  target_include_directories(talvona_platform_qt PUBLIC ${PROJECT_SOURCE_DIR})
else()
  target_sources(talvona_platform_qt PRIVATE ${_talvona_tray_sources})
endif()
target_link_libraries(talvona_platform_qt PUBLIC Qt6::Widgets talvona_platform)
