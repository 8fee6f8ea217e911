# macOS: the global key listener (a Quartz event tap), the permission probes, the status-bar
# application and the overlay window (AppKit); where the running program lives.
target_sources(talvona_platform PRIVATE
  mac/mac_keys.cpp
  mac/key_listener_mac.mm
  mac/permissions_mac.mm
  mac/status_bar_mac.mm
  mac/overlay_window_mac.mm
  mac/executable_mac.mm
  mac/control_socket_mac.cpp
)
target_link_libraries(talvona_platform PRIVATE
  "-framework Foundation" "-framework AppKit" "-framework CoreGraphics" "-framework ApplicationServices"
  "-framework AVFoundation")
