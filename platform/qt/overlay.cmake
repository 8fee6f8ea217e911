# The overlay window on Qt 6 Widgets (included from platform/CMakeLists.txt on Linux).
set(_overlay_qt_sources ${CMAKE_CURRENT_LIST_DIR}/overlay_window_qt.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_workspaces.cpp)
if(NOT TARGET talvona_platform_qt)
  add_library(talvona_platform_qt STATIC ${_overlay_qt_sources})
else()
  target_sources(talvona_platform_qt PRIVATE ${_overlay_qt_sources})
endif()
target_include_directories(talvona_platform_qt PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(talvona_platform_qt PUBLIC Qt6::Widgets PRIVATE PkgConfig::X11LIBS)
