#include "core/clock.h"

#include <chrono>
#include <mutex>

namespace dictate_rt {
namespace {
std::mutex g_mu;
std::function<double()> g_clock;  // empty: the real clock
}  // namespace

double now() {
  {
    std::lock_guard g(g_mu);
    if (g_clock) return g_clock();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock(std::function<double()> clock) {
  std::lock_guard g(g_mu);
  g_clock = std::move(clock);
}

}  // namespace dictate_rt
