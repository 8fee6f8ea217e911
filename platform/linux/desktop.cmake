# The Linux desktop: global key listener, key poster, clipboard and the control socket.
target_sources(talvona_platform PRIVATE
  linux/x11_common.cpp
  linux/x11_key_listener.cpp
  linux/x11_key_poster.cpp
  linux/pasteboard_linux.cpp
  linux/wayland_clipboard.cpp
  linux/control_socket_linux.cpp
)
