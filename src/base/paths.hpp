// Go-style path handling: Clean, Join, Base, Dir; and file-system queries with Go's error texts.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandem {

// Lexical clean: single separators, "." dropped, ".." resolved, no trailing separator; "" is ".".
std::string pathClean(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string pathJoin(std::initializer_list<std::string_view> elements);
// The last element ("." for "", "/" for only separators).
std::string pathBase(std::string_view path);
// All but the last element, cleaned.
std::string pathDir(std::string_view path);
// `path` made absolute against the working directory and cleaned (links not resolved).
Result<std::string> pathAbs(std::string_view path);

// Reads a whole file; errors read "open <path>: no such file or directory" as Go's do.
Result<std::string> readFile(const std::string& path);

}  // namespace tandem
