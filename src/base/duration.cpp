#include "base/duration.hpp"

#include <cstdint>

namespace tandem {
namespace {

// Prepends the fraction v / 10^prec without trailing zeros (and without the point when it is 0);
// returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  constexpr uint64_t second = 1000000000;
  if (u < second) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) prec = 0, out = "ns";
    else if (u < 1000000) prec = 3, out = "\xC2\xB5s";
    else prec = 6, out = "ms";
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  int64_t m = unit.count();
  if (m <= 0) return d;
  int64_t v = d.count();
  int64_t r = v % m;
  if (v < 0) {
    r = -r;
    if (r + r < m) return std::chrono::nanoseconds(v + r);
    return std::chrono::nanoseconds(v - m + r);
  }
  if (r + r < m) return std::chrono::nanoseconds(v - r);
  return std::chrono::nanoseconds(v + m - r);
}

std::string formatDurationSeconds(std::chrono::nanoseconds d) {
  return formatDuration(roundDuration(d, std::chrono::seconds(1)));
}

}  // namespace tandem
