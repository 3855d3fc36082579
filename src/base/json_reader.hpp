// What the JSON parsers share with the record reader: the text as they read it, and a value's
// generic form.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace tandem {

// The text as the parser reads it: invalid UTF-8 and lone UTF-16 halves read as U+FFFD.
std::string readableText(std::string_view input);
// Parses as parseJsonOrdered does, but for the record reader: an object keeps every key of the
// text in its order, a repeated one included (each is assigned in turn, as Go's decoder does), and
// a number past the largest double is kept as its text in a binary value (oversizedNumberText).
// `sawOversized` tells whether any such number was read.
Result<OrderedJson> parseJsonForRecords(std::string_view text, bool& sawOversized);
// The text of such a number; empty for any other value.
std::string_view oversizedNumberText(const OrderedJson& v);
// The value as generic data, every number a double.
Json toGeneric(const OrderedJson& v);

// Reads the escape that starts at s[i] (a backslash) into `out` and moves i past it; false for
// a bad escape or a UTF-16 half that is not part of a pair.
bool readJsonEscape(std::string_view s, size_t& i, std::string& out);

// A JSON number as the readers keep it: a negative whole number as int64_t (minus zero as a
// double), another whole number as uint64_t, any other as a double.
using JsonNumber = std::variant<int64_t, uint64_t, double>;
// Reads the number that starts at s[i] and moves i past it; false when none stands there or it
// does not fit (a whole number past 64 bits, a double that is not finite). With `tooLarge`, a
// whole number past 64 bits or a tiny one is read as the nearest double, and a number past the
// largest double sets it and moves i past the number.
bool readJsonNumber(std::string_view s, size_t& i, JsonNumber& out, bool* tooLarge = nullptr);

// The text with every number past the largest double written "0" (strings skipped), and the
// texts of those numbers by their place among all the numbers of the text; `text` is empty when
// there is none. The places are the order in which a parser reads the numbers.
struct OversizedNumbers {
  std::string text;
  std::map<size_t, std::string> numbers;
};
OversizedNumbers withoutOversizedNumbers(std::string_view text);

}  // namespace tandem
