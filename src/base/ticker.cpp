#include "base/ticker.hpp"

#include <exception>
#include <thread>

namespace tandem {

Status startTicker(std::chrono::nanoseconds period,
                   std::function<void(std::chrono::steady_clock::time_point)> tick) {
  using Clock = std::chrono::steady_clock;
  auto loop = [period, tick = std::move(tick)] {
    auto next = Clock::now() + period;
    for (;;) {
      std::this_thread::sleep_until(next);
      auto now = Clock::now();
      next += period;
      if (next <= now) next = now + period;
      tick(now);
    }
  };
  try {
    std::thread(std::move(loop)).detach();
  } catch (const std::exception& e) {
    return failf("{}", e.what());
  }
  return {};
}

}  // namespace tandem
