// Fuzzes the JSON reader and writer: what the writer writes, the reader reads back equal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"

namespace tandem {
namespace {

template <typename Parse>
void roundTrip(std::string_view text, Parse parse) {
  auto first = parse(text);
  if (!first) return;
  std::string written = writeJson(*first);
  auto second = parse(written);
  if (!second) abort();  // the reader must accept what the writer writes
  if (writeJson(*second) != written) abort();
}

}  // namespace
}  // namespace tandem

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tandem::roundTrip(text, [](std::string_view t) { return tandem::parseJson(t); });
  tandem::roundTrip(text, [](std::string_view t) { return tandem::parseJsonOrdered(t); });
  return 0;
}
