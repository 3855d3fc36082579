// Fuzzes the JSON reader and writer: what the writer writes, the reader reads back equal; the
// reader refuses a text exactly when Go's scanner would; its one-pass reading of the usual text
// builds the value the careful reading builds; and the canonical rewriting of stored text gives
// what the writer gives for the parsed value, or gives up; the values counted in the text
// without parsing are at least those parsed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "base/json_canonical.hpp"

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

// The reader and the Go-worded scanner agree on what is JSON, so every refusal carries Go's words.
void scannersAgree(std::string_view text) {
  auto parsed = parseJson(text);
  auto syntax = jsonSyntaxError(text);
  if (parsed && syntax) abort();
  if (!parsed && !syntax && parsed.error().text().find("cannot unmarshal number") == std::string::npos) abort();
  if (!parsed && syntax && parsed.error().text() != *syntax) abort();
}

// dump() shows the kind of each number (1 against 1.0, -0.0 against 0), which the writer does not.
void readingsAgree(std::string_view text) {
  auto fast = readJsonFast(text);
  if (!fast) return;
  auto careful = readJsonCarefully(text);
  if (!careful || careful->dump() != fast->dump()) abort();
}

// A text the canonical writer takes is one the parser takes, written as the writer writes it.
void canonicalAgrees(std::string_view text) {
  std::string out = "x";
  if (!appendCanonicalJson(out, text)) {
    if (out != "x") abort();
    return;
  }
  auto parsed = parseJson(text);
  if (!parsed || out != "x" + writeJson(*parsed)) abort();
}

size_t valuesOf(const OrderedJson& v) {
  size_t n = 1;
  if (v.is_structured())
    for (const auto& item : v) n += valuesOf(item);
  return n;
}

// The count read without parsing is never below what the parser builds (a repeated key is one
// member of the value but two of the text).
void countNotBelow(std::string_view text) {
  auto parsed = parseJsonOrdered(text);
  if (!parsed) return;
  if (!jsonHoldsMoreValuesThan(text, valuesOf(*parsed) - 1)) abort();
}

}  // namespace
}  // namespace tandem

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tandem::roundTrip(text, [](std::string_view t) { return tandem::parseJson(t); });
  tandem::roundTrip(text, [](std::string_view t) { return tandem::parseJsonOrdered(t); });
  tandem::scannersAgree(text);
  tandem::readingsAgree(text);
  tandem::canonicalAgrees(text);
  tandem::countNotBelow(text);
  return 0;
}
