// What the JSON parsers share with the record reader: the text as they read it, and a value's
// generic form.
#pragma once
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tandem {

// The text as the parser reads it: invalid UTF-8 and lone UTF-16 halves read as U+FFFD.
std::string readableText(std::string_view input);
// The value as generic data, every number a double.
Json toGeneric(const OrderedJson& v);

}  // namespace tandem
