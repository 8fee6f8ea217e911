// The program's start: accessibility check, worker, status poll, key listener, then the menu.
#pragma once

#include <functional>
#include <memory>

#include "app/talvona_app.h"

namespace platform {
class KeyListener;
class ControlServer;
}  // namespace platform

namespace dictate_app {

// What `main` starts; an empty function stands for this program's own piece.
struct MainParts {
  // Starts the dictation worker and waits up to the given seconds for it; false when it was not ready.
  std::function<bool(double)> start_worker;
  double worker_wait = 5.0;
  // Starts the status poller with its interval in seconds.
  std::function<void(double)> start_poller;
  // One refresh of the server status (run on a detached thread of its own).
  std::function<void()> refresh_status;
  // The global key listener.
  std::function<std::unique_ptr<platform::KeyListener>()> key_listener;
  // The control socket for `talvona ptt` (may throw platform::Error; then the program goes on
  // without it).
  std::function<std::unique_ptr<platform::ControlServer>()> control_server;
  AppParts app;
  // Tests: called with the application once it is built, before it runs.
  std::function<void(TalvonaApp&)> on_built;
};

// Runs the start order and then the menu until Quit; returns the exit code.
int main(MainParts parts = {});

}  // namespace dictate_app
