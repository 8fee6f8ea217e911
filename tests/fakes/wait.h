// Waiting in tests for a condition instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace fakes {

// Polls `cond` until it holds or `limit` has passed; returns its last value.
template <class Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fakes
