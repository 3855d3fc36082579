// Local time stamps as log lines and media records write them: "2026-12-15 08:01:02".
#pragma once
#include <chrono>
#include <string>

namespace tandem {

std::string localTimestamp(std::chrono::system_clock::time_point t);
inline std::string localTimestampNow() { return localTimestamp(std::chrono::system_clock::now()); }

}  // namespace tandem
