// The makers' commands on the back end's data, run from a terminal while the server runs:
//   threads                          every device with a thread, unanswered ones first
//   thread DEVICE                    one device's messages, oldest first (marks nothing read)
//   reply DEVICE TEXT                a makers' reply to the device
//   release VERSION --zip URL --dmg URL --notes TEXT [--linux URL] [--sha256 HEX]
//                                    what the version call offers from now on
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage.h"

namespace backend {

// Runs the command named by args[0] and returns the exit status: 0 done, 1 refused (an unknown
// device, an empty reply), 2 an unknown command or bad arguments (the usage goes to `err`).
// StorageError passes through.
int run_admin(const std::vector<std::string>& args, Storage& storage, std::ostream& out, std::ostream& err);

// The commands' usage text.
std::string admin_usage();

// `text` fit for an operator's terminal: control characters (C0, DEL, C1, the bidirectional
// overrides and line separators) and malformed UTF-8 come out as backslash escapes, so that a
// user's message can neither move the cursor nor hide or reorder what is printed after it.
std::string terminal_safe(std::string_view text);

}  // namespace backend
