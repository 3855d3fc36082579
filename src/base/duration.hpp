// Go's duration text (45s, 1m0s, 1h30m0s, 250ms) and rounding.
#pragma once
#include <chrono>
#include <string>

namespace tandem {

std::string formatDuration(std::chrono::nanoseconds d);
inline std::string formatDuration(std::chrono::seconds s) {
  return formatDuration(std::chrono::nanoseconds(s));
}
// Rounds to the nearest multiple of `unit`, halfway values away from zero.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);
// The text of `d` rounded to whole seconds, as the MCP log lines print durations.
std::string formatDurationSeconds(std::chrono::nanoseconds d);

}  // namespace tandem
