// The engines a configuration asks for: offline, or a provider reached with the server's own key.
#pragma once

#include "server/api.h"
#include "server/options.h"

namespace backend {

Engines make_engines(const Options& options);

}  // namespace backend
