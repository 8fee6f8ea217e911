#include "app/permissions.h"

#include <algorithm>
#include <mutex>

#include "platform/permissions.h"

namespace dictate_app {
namespace {

std::mutex g_mutex;
std::shared_ptr<platform::Permissions> g_perms;

std::shared_ptr<platform::Permissions> perms() {
  std::lock_guard lock(g_mutex);
  if (!g_perms) g_perms = platform::make_permissions();
  return g_perms;
}

}  // namespace

void set_permissions(std::shared_ptr<platform::Permissions> p) {
  std::lock_guard lock(g_mutex);
  g_perms = std::move(p);
}

std::optional<bool> _acc_ok() {
  try {
    return perms()->accessibility();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> _input_ok() {
  try {
    return perms()->input_monitoring();
  } catch (...) {
    return std::nullopt;
  }
}

bool _accessibility_trusted(bool prompt) {
  try {
    return perms()->accessibility_trusted(prompt).value_or(true);
  } catch (...) {
    return true;
  }
}

void _open_pane(std::string_view anchor) {
  // Only the fixed anchors reach the system.
  bool known = std::any_of(PERM_ANCHORS.begin(), PERM_ANCHORS.end(),
                           [&](const auto& row) { return row.second == anchor; });
  if (!known) return;
  try {
    perms()->open_pane(anchor);
  } catch (...) {
  }
}

std::string _pane_advice(std::string_view anchor) {
  try {
    return perms()->explain(anchor);
  } catch (...) {
    return {};
  }
}

}  // namespace dictate_app
