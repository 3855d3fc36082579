/*
 * Answers lookups between extensions, media kinds and MIME types by scanning the small constant
 * tables of the header. A file name is first reduced to its lower-case extension, which the kind
 * and MIME lookups then compare exactly. The way back, from a served type to a stored extension,
 * uses a table derived from the same rows on first use and kept from then on.
 */
#include "mcp/media_kinds.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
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
  // Only a first guess at the size: an invalid byte is one byte here but three once written as
  // U+FFFD.
  out.reserve(ext.size());
  const auto* p = reinterpret_cast<const uint8_t*>(ext.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(ext.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i forward itself, even over malformed bytes, so the loop ends; it reports
    // those with a negative c.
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

namespace tandem {

std::string_view mcpMediaKindOf(std::string_view extension) {
  for (const auto& kind : mcpMediaKinds)
    for (auto ext : kind.extensions)
      if (ext == extension) return kind.name;
  return {};
}

const std::string& mcpMediaKindNames() {
  static const std::string names = [] {
    std::string out;
    for (const auto& kind : mcpMediaKinds) {
      if (!out.empty()) out += "', '";
      out += kind.name;
    }
    return out;
  }();
  return names;
}

std::string_view mcpMediaMimeTypeOrDefault(std::string_view extension) {
  return mcpMediaMimeTypeOf(extension).value_or(mcpMediaDefaultMimeType);
}

const std::vector<std::pair<std::string, std::string>>& mcpMediaServedExtensions() {
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    std::vector<std::pair<std::string, std::string>> rows = {
        {"image/apng", "png"},  {"audio/ogg", "ogg"},      {"audio/x-midi", "midi"},
        {"audio/vnd.rn-realaudio", "ra"}, {"audio/x-m4a", "m4a"},
    };
    // Scans the rows as they stand at each call, so it sees the fixed rows and those the loop
    // below has added.
    auto known = [&rows](std::string_view type) {
      for (const auto& [key, ext] : rows)
        if (key == type) return true;
      return false;
    };
    for (const auto& kind : mcpMediaKinds)
      for (auto ext : kind.extensions) {
        std::string_view type = mcpMediaMimeTypeOrDefault(ext);
        // The first extension of a type keeps it: "jpg" adds image/jpeg, then "jpeg" has the same
        // type and is skipped.
        if (type == mcpMediaDefaultMimeType || known(type)) continue;
        rows.emplace_back(std::string(type), std::string(ext));
      }
    return rows;
  }();
  return table;
}

std::optional<std::string_view> mcpMediaServedExtensionOf(std::string_view mediaType) {
  // The view returned points into the static table, so it stays valid after the call.
  for (const auto& [type, ext] : mcpMediaServedExtensions())
    if (type == mediaType) return ext;
  return std::nullopt;
}

Result<std::vector<std::string>> mcpMediaExtensionsOf(const std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  std::vector<const McpMediaKind*> added;
  for (const auto& name : kinds) {
    const McpMediaKind* found = nullptr;
    for (const auto& kind : mcpMediaKinds)
      if (kind.name == name) found = &kind;
    if (!found) return failf("unknown '{}' value '{}', valid values are '{}'", "mediaType", name, mcpMediaKindNames());
    // A kind named again adds nothing a match could use: a list naming one kind a million times
    // stays a few dozen extensions.
    if (std::find(added.begin(), added.end(), found) != added.end()) continue;
    added.push_back(found);
    // Only whole kinds are kept from repeating: asking for video and audio lists "ogg" twice,
    // which does not change a membership test.
    for (auto ext : found->extensions) out.emplace_back(ext);
  }
  return out;
}

}  // namespace tandem
