# macOS: the general pasteboard and the key poster (Objective-C++).
target_sources(talvona_platform PRIVATE mac/pasteboard_mac.mm mac/key_poster_mac.mm)
target_link_libraries(talvona_platform PRIVATE "-framework AppKit" "-framework ApplicationServices")
