#include "mcp/media_kinds.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace tandem {

std::string mcpMediaExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == last.size()) return {};
  std::string_view ext = last.substr(dot + 1);

  // Simple per-code-point lower-casing; an invalid byte reads as U+FFFD, as Go's ToLower writes it.
  std::string out;
  out.reserve(ext.size());
  const auto* p = reinterpret_cast<const uint8_t*>(ext.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(ext.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    c = u_tolower(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

std::optional<std::string_view> mcpMediaMimeTypeOf(std::string_view extension) {
  for (const auto& row : mcpMediaMimeTypes)
    if (row.extension == extension) return row.mimeType;
  return std::nullopt;
}

}  // namespace tandem
