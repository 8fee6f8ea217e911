# The Linux desktop: global key listener, key posters (XTest, Wayland virtual keyboard), clipboard and
# the control socket.
target_sources(talvona_platform PRIVATE
  linux/x11_common.cpp
  linux/x11_key_listener.cpp
  linux/x11_key_poster.cpp
  linux/pasteboard_linux.cpp
  linux/wayland_clipboard.cpp
  linux/control_socket_linux.cpp
)

# Wayland: the virtual keyboard protocol's client code, made by wayland-scanner from its XML, compiled
# as C++ behind its own header (the project builds no C).
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
set(_vk_xml ${CMAKE_CURRENT_LIST_DIR}/protocols/virtual-keyboard-unstable-v1.xml)
set(_vk_dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
add_custom_command(
  OUTPUT ${_vk_dir}/virtual-keyboard-unstable-v1-protocol.cpp ${_vk_dir}/virtual-keyboard-unstable-v1-client-protocol.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vk_dir}
  COMMAND ${WAYLAND_SCANNER} client-header ${_vk_xml} ${_vk_dir}/virtual-keyboard-unstable-v1-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} public-code ${_vk_xml} ${_vk_dir}/virtual-keyboard-unstable-v1-code.inc
  COMMAND ${CMAKE_COMMAND} -E echo "#include \"virtual-keyboard-unstable-v1-client-protocol.h\"" >
          ${_vk_dir}/virtual-keyboard-unstable-v1-protocol.cpp
  COMMAND ${CMAKE_COMMAND} -E echo "#include \"virtual-keyboard-unstable-v1-code.inc\"" >>
          ${_vk_dir}/virtual-keyboard-unstable-v1-protocol.cpp
  DEPENDS ${_vk_xml}
  COMMENT "wayland-scanner: virtual-keyboard-unstable-v1"
  VERBATIM)
# The generated code in a library of its own (the platform library lists only files of the tree).
add_library(talvona_wayland_protocols STATIC ${_vk_dir}/virtual-keyboard-unstable-v1-protocol.cpp)
# The generated code marks its tables for export, which means nothing in a static library.
target_compile_options(talvona_wayland_protocols PRIVATE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-attributes> $<$<CXX_COMPILER_ID:Clang>:-Wno-ignored-attributes>)
target_include_directories(talvona_wayland_protocols PUBLIC ${_vk_dir})
target_link_libraries(talvona_wayland_protocols PUBLIC PkgConfig::WAYLAND)
target_sources(talvona_platform PRIVATE linux/wayland_key_poster.cpp)
target_link_libraries(talvona_platform PRIVATE talvona_wayland_protocols PkgConfig::WAYLAND)
