// A detached thread that calls a function at a fixed period until the process ends.
#pragma once
#include <chrono>
#include <functional>

#include "base/error.hpp"

namespace tandem {

// Calls `tick` with the steady time every `period`; ticks missed while the machine slept are
// dropped. The error when the thread cannot be started.
Status startTicker(std::chrono::nanoseconds period,
                   std::function<void(std::chrono::steady_clock::time_point)> tick);

}  // namespace tandem
