# The Linux desktop: global key listener, key poster and clipboard.
target_sources(talvona_platform PRIVATE
  linux/x11_common.cpp
  linux/x11_key_listener.cpp
  linux/x11_key_poster.cpp
  linux/pasteboard_linux.cpp
)
