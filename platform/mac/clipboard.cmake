# macOS: the general pasteboard and the key poster (Objective-C++).
enable_language(OBJCXX)
target_sources(talvona_platform PRIVATE mac/pasteboard_mac.mm mac/key_poster_mac.mm)
set_source_files_properties(mac/pasteboard_mac.mm mac/key_poster_mac.mm PROPERTIES COMPILE_OPTIONS -fobjc-arc)
target_link_libraries(talvona_platform PRIVATE "-framework AppKit" "-framework ApplicationServices")
