// Ids of new elements and pages: "a" and 31 lowercase hexadecimal digits (a browser cannot
// address a DOM id that starts with a digit).
#pragma once
#include <string>
#include <string_view>

namespace tandem {

// A new id: the millisecond (low 44 bits), a per-millisecond sequence (low 8 bits) and 9 random
// bytes, as "a%011x%02x%x". Cannot fail.
std::string mcpNewElementId();
// Exactly 32 bytes, the first of "abcdef", all of "0123456789abcdef".
bool mcpElementIdIsValid(std::string_view id);

}  // namespace tandem
