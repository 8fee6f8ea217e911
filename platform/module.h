// Parts of the program that bring large libraries with them (the AAC encoder with FFmpeg, the
// microphone with PortAudio, ALSA and JACK) are built as modules of their own and loaded when first
// needed, so that a program that sits in the tray all day does not keep them mapped.
#pragma once

namespace platform {

// The entry point `symbol` of the module `file` ("libtalvona_aac.so"), loaded on the first call
// and kept for the rest of the process; null when the module or the symbol cannot be found. The
// module is looked for in lib/talvona beside the program's folder (/usr/bin/talvona and
// /usr/lib/talvona once installed) or a level or two further up (the build tree's programs, tests
// and benchmarks under build/<preset>/, the modules in build/<preset>/lib/talvona). Safe from any
// thread.
void* module_symbol(const char* file, const char* symbol);

}  // namespace platform
