// The argument readers that the page, element and media tools share, and the note of a cut list.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tandem {

// The argument of that name when it is given with a value other than null, else null (also when
// `arguments` is no object).
const Json* mcpGivenArgument(const Json& arguments, std::string_view name);
// A values argument as a list: one string (the empty one too), or a non-empty array of strings;
// anything else fails "argument '<name>' must be a string or an array of strings".
Result<std::vector<std::string>> mcpArgumentValues(std::string_view name, const Json& value);
// "argument '<name>' must not contain a NUL byte" when `text` holds one, else none. Every text that
// becomes a LIKE pattern, a path or a file name passes it: SQLite's LIKE and every system call end
// a text at its first NUL, so the rest would silently not count. A value compared whole is bound
// with its length and needs no such check.
Status mcpArgumentNulRefusal(std::string_view name, std::string_view text);
// An optional string argument trimmed of white space; absent or null gives ""; another type
// fails "argument '<name>' must be a string".
Result<std::string> mcpElementArgumentText(const Json& arguments, std::string_view name);
// The same for a field of an element object, failing "element '<name>' must be a string".
Result<std::string> mcpElementFieldText(const Json& element, std::string_view name);
// A whole, non-negative JSON number: "argument '<name>' must be a whole number, got <v>",
// "argument '<name>' cannot be negative", "argument '<name>' must be a number".
Result<int64_t> mcpWholeNumberArgument(const Json& value, std::string_view name);
// ", truncated at <n>" when truncated, else "".
std::string mcpTruncatedNote(bool truncated, int64_t n);

}  // namespace tandem
