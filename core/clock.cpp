#include "core/clock.h"

#include <chrono>
#include <mutex>

namespace dictate_rt {
namespace {
// Never destroyed: detached threads read the clock while the process exits.
std::mutex& g_mu = *new std::mutex;
std::function<double()>& g_clock = *new std::function<double()>;  // empty: the real clock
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
