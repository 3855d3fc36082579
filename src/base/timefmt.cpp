#include "base/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tandem {

std::string localTimestamp(std::chrono::system_clock::time_point t) {
  // Rounded down, as a clock shows it: half a second before 1970 is still 23:59:59 of 1969, where
  // to_time_t would round toward zero.
  std::time_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  localtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tandem
