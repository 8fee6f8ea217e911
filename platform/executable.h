// Where the running program lives, for replacing it in place.
#pragma once

#include <string>

namespace platform {

// The full path of the running executable with every symbolic link resolved, such as
// /Applications/Talvona.app/Contents/MacOS/Talvona; empty when the system does not tell.
std::string executable_path();

}  // namespace platform
