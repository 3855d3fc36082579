// Small text helpers with Go's meaning.
#pragma once
#include <string_view>

namespace tandem {

// Go's strings.TrimSpace: Unicode white space removed at both ends; an invalid byte is not space.
std::string_view trimSpace(std::string_view s);

}  // namespace tandem
