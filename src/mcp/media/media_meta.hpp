// Metadata of media files in the `files` table of the project database: the metadata arguments
// of a call, the reader of stored rows and the merge-writer that keeps the builder's own keys.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/media/media_names.hpp"

namespace tandem {

class State;

// The stored metadata of one file as read.
struct McpMediaMeta {
  std::optional<Json> title;        // the stored value of "title", any JSON type; none when absent
  std::optional<Json> description;  // likewise for "description"
  std::vector<std::string> tags;    // from a "tags" text; empty when there are none
};

// The metadata a call gives.
struct McpMediaMetadata {
  std::optional<Json> title;        // a string, or an object of language to string
  std::optional<Json> description;  // likewise
  std::vector<std::string> tags;

  // Any of the three given (tags: at least one).
  bool given() const { return title || description || !tags.empty(); }
  // {"title","description","tags"}, each left out when absent or empty.
  OrderedJson json() const;
};

// "title" or "description" of a call: none when absent, null, blank or an object with no
// non-blank text; a trimmed string; or an object of trimmed, non-empty texts.
Result<std::optional<Json>> mcpMediaMetaText(const Json& arguments, std::string_view name);
// "title", "description" and "tags" in that order; the first refusal answers.
Result<McpMediaMetadata> mcpMediaMetadataFrom(const Json& arguments);
// A stored tags text split at every ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> mcpMediaTags(std::string_view text);

// One row's `meta` (empty for none): fails "json decode media meta failed: <cause>".
Result<McpMediaMeta> parseMcpMediaMeta(std::string_view meta);
// Every row of `files` by id; a row whose meta does not decode is logged and kept without
// metadata. Fails "select failed: <cause>" or "scan failed: <cause>".
Result<std::map<std::string, McpMediaMeta>> queryMcpMediaMeta(SqliteDb& db);
// Opens the website's project database with SQLite alone (no set-up, no repair) and reads every
// row; the errors of mcpProjectDBPath unchanged, those of queryMcpMediaMeta.
Result<std::map<std::string, McpMediaMeta>> findMcpMediaMeta(State& state, std::string_view domain);

// Writes the given metadata of a written file, when any is given (otherwise no database is
// opened): on the website's writer, opens the database with openMcpProjectDB and merges the row
// of target.fileName in one transaction.
Status mcpMediaWriteMetadata(State& state, std::string_view domain, const McpMediaTarget& target,
                             const McpMediaMetadata& metadata);
// The merge of one row: the stored object (empty when it is none, not JSON or no object) with
// the given title, description and tags (joined by ", ") replaced and every other key kept;
// inserted with `askedName` as `name` when the row is new, else only `meta` is updated.
Status mcpMediaWriteMeta(SqliteDb& db, const McpMediaMetadata& metadata, const std::string& fileName,
                         const std::string& askedName);

}  // namespace tandem
