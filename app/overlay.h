// The status pill as the menu drives it.
#pragma once

#include <memory>

#include "app/talvona_app.h"

namespace dictate_app {

// The pill on this platform's overlay window, ticked with the dictation status; null when no
// window can be made, so that no overlay timer runs.
std::unique_ptr<Overlay> make_hud_overlay();

}  // namespace dictate_app
