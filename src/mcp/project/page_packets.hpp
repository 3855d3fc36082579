// The two packets that tell builder clients the pages changed: the page list packet and the
// reload packet that replaces it when the list is too long for the collaboration protocol.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/page_model.hpp"
#include "server/req.hpp"

namespace tandem {

class State;

// The entries of the page list packet and the anchors of the site settings.
struct McpPageList {
  Json pages = Json::array();  // stored data of each page with id, parentId, isFront, type, sortOrder set
  Json anchors;                // "content"."anchors" of "__Site__", or null
};

// Reads the page list in sortOrder, id order. A page whose data does not parse as an object
// contributes its five keys alone (and is logged); site settings that cannot be read give null
// anchors (logged). Errors: "select failed: ...", "scan failed: ...".
Result<McpPageList> mcpPageListOf(SqliteDb& db);

// The packet to send after a page change: "update-module-property" of "SiteModule" with the page
// list and the anchors, or the reload packet when the encoded packet would be longer than
// maxMessageBytes (a packet of exactly that length is sent).
Result<Req> mcpPageListPacket(SqliteDb& db, const std::string& domain);

// Every row of the page list query, or none when a row holds other than text in `id` and whole
// numbers in `isFront`, `type` and `sortOrder` (the readers that scan it report that row).
Result<std::optional<std::vector<McpStoredPage>>> mcpPlainStoredPages(SqliteDb& db);
// Each row's entry of the page list packet, written from the rows as read: the usual stored data
// (which also parses as page data); an empty span where the canonical writer gave up. Logs
// nothing.
struct McpPageEntryTexts {
  std::string text;
  std::vector<std::pair<size_t, size_t>> spans;  // [from, to) in text, one per row

  // The entry of row `k`; empty where it was not written.
  std::string_view entry(size_t k) const {
    if (k >= spans.size()) return {};
    return std::string_view(text).substr(spans[k].first, spans[k].second - spans[k].first);
  }
};
McpPageEntryTexts mcpPageEntryTexts(const std::vector<McpStoredPage>& pages);

// mcpPageListPacket for pages already read (the anchors are read from `db`): the same packet and
// log lines as reading them again would give while they are what is stored. The entries of
// `written` (made from these rows before some changed) stand for the rows not marked `changed`.
Req mcpPageListPacketFrom(const std::vector<McpStoredPage>& pages, SqliteDb& db, const std::string& domain,
                          const McpPageEntryTexts* written = nullptr, const std::vector<bool>& changed = {});

// The packet that makes a builder client reload the website: "update-module-property" of
// "SiteModule" with {"changeTemplateComplete": true}. Cannot fail.
Req mcpPageReloadRequest(const std::string& domain);

// Builds the page list packet (or the reload packet) and sends it to every builder client of
// the website; nothing is sent when it cannot be built.
Status mcpSendPageList(State& state, SqliteDb& db, const std::string& domain);

}  // namespace tandem
