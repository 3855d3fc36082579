#include "mcp/project/element_ids.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace tandem {

std::string mcpNewElementId() {
  static std::mutex lock;
  static int64_t lastMillisecond = 0;  // guarded by lock
  static uint64_t sequence = 0;        // guarded by lock
  int64_t now;
  uint64_t seq;
  {
    // The clock is read under the lock: a task holding an earlier reading could otherwise reset
    // the counter after a later millisecond had started counting.
    std::scoped_lock guard(lock);
    now = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count();
    if (now != lastMillisecond) {
      lastMillisecond = now;
      sequence = 0;
    }
    seq = sequence++;
  }
  unsigned char bytes[9];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The secure source failing is next to impossible; the id stays unique by time and sequence.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out = fmt::format("a{:011x}{:02x}", static_cast<uint64_t>(now) & ((uint64_t{1} << 44) - 1), seq & 0xFF);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool mcpElementIdIsValid(std::string_view id) {
  if (id.size() != 32) return false;
  if (id[0] < 'a' || id[0] > 'f') return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tandem
