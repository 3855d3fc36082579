// The gallery listing and the tool media.search: the filter and its arguments, which entries are
// library files, the matching, the order (newest first) and the cap of 500.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/media/media_meta.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;

// The most files one listing returns.
inline constexpr size_t mcpMediaSearchMax = 500;

struct McpMediaFilter {
  std::string fileName;                 // name fragment lower-cased, "" for none
  std::vector<std::string> extensions;  // of the kinds asked for, empty for none
  std::string metaText;                 // fragment of a title or description lower-cased, "" for none
  std::unordered_set<std::string> tags;  // the tags trimmed and lower-cased, empty for none
};

// One library file of the listing.
struct McpMediaEntry {
  std::string name;
  std::string extension;  // lower-case
  std::string mediaType;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // modification time, nanoseconds since the epoch
  McpMediaMeta meta;
};

struct McpMediaListing {
  std::vector<McpMediaEntry> files;  // at most mcpMediaSearchMax
  bool truncated = false;
};

// An optional text argument: absent gives "", a string its trimmed text, anything else (null
// too) "argument '<name>' must be a string".
Result<std::string> mcpMediaTextArgument(const Json& arguments, std::string_view name);
// An optional values argument: absent gives an empty list, else mcpArgumentValues.
Result<std::vector<std::string>> mcpMediaArgumentValues(const Json& arguments, std::string_view name);
// Each text trimmed and lower-cased.
std::vector<std::string> mcpMediaLowered(const std::vector<std::string>& texts);
// fileName, metaText, mediaType (as extensions), tags; the first refusal answers.
Result<McpMediaFilter> mcpMediaFilterFrom(const Json& arguments);

// Whether a title or description text (a string, or the strings of an object), lower-cased,
// holds the fragment (lower-cased already).
bool mcpMediaMetaHasText(const McpMediaMeta& meta, std::string_view fragment);
// With no filter tags, true; else whether a filter tag (trimmed and lower-cased already) equals
// a stored tag lower-cased.
bool mcpMediaTagsMatch(const std::vector<std::string>& stored, const std::unordered_set<std::string>& filter);
bool mcpMediaMatches(const McpMediaFilter& filter, const McpMediaEntry& entry);

// The gallery read once in name order (a missing gallery is an empty listing, with no database
// opened), every metadata row read once, the matching library files sorted newest first (then by
// name) and cut at 500.
Result<McpMediaListing> findMcpMedia(State& state, std::string_view domain, const McpMediaFilter& filter);

// {"fileName","mediaType","size","modified","title","description","tags"} of one file, written
// compactly to `out` (title and description null when the metadata has none).
void appendMcpMediaFile(std::string& out, const McpMediaEntry& entry);

// The tool and its handler.
McpTool mcpMediaSearchTool();
McpToolHandler mcpMediaSearch(State& state, McpStores& stores);

}  // namespace tandem
