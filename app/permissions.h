// The three permissions of the permissions submenu: their probes, their settings panes, and the
// trust check at start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
class Permissions;
}

namespace dictate_app {

// Text key of each permission and the anchor of its settings pane, in menu order.
inline const std::vector<std::pair<std::string, std::string>> PERM_ANCHORS = {
    {"p_acc", "Privacy_Accessibility"},
    {"p_inp", "Privacy_ListenEvent"},
    {"p_mic", "Privacy_Microphone"},
};

// Granted, not granted, or nothing when it cannot be told. Never throw.
std::optional<bool> _acc_ok();
std::optional<bool> _input_ok();
// Whether the program is trusted for synthetic key events; with `prompt` the system may show its
// request. True when no check can be reached. Never throws.
bool _accessibility_trusted(bool prompt = false);
// Opens the settings pane of one of the PERM_ANCHORS anchors; every failure is ignored.
void _open_pane(std::string_view anchor);

// What the user is told about one of the PERM_ANCHORS where the system has no settings pane for
// it; empty when _open_pane shows the place. Never throws.
std::string _pane_advice(std::string_view anchor);

// Which permission facility the probes use (default: this platform's, made on first use).
void set_permissions(std::shared_ptr<platform::Permissions> p);

}  // namespace dictate_app
