// Go's JSON syntax check and the byte rules the parsers share with it.
#pragma once
#include <cstddef>
#include <string>

namespace tandem {

// Go's decoder refuses deeper nesting of arrays and objects too.
constexpr size_t jsonMaxDepth = 10000;

bool isJsonSpace(unsigned char c);
// A byte as Go's scanner quotes it in its errors: the character of that number, quoted as Go
// quotes a string but between single quotes.
std::string quotedByte(unsigned char b);

}  // namespace tandem
