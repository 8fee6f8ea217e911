// Wall-clock time, replaceable so that tests of long waits run at once.
#pragma once

#include <functional>

namespace dictate_rt {

// Seconds since the epoch.
double now();
// Tests: replaces the clock; an empty function restores the real one.
void set_clock(std::function<double()> clock);

}  // namespace dictate_rt
