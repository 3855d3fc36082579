#include "mcp/project/page_packets.hpp"

#include "base/json_canonical.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/page_model.hpp"
#include "mcp/toolkit.hpp"
#include "server/element_store.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

constexpr std::string_view siteKey = "__Site__";
constexpr std::string_view moduleAction = "update-module-property";

Json siteModuleData(Json properties) {
  Json data = Json::object();
  data["id"] = "SiteModule";
  data["properties"] = std::move(properties);
  return data;
}

// The anchors of the site settings; null when they cannot be had.
Json siteAnchors(SqliteDb& db) {
  auto stmt = db.query("SELECT `value` FROM `options` WHERE `key`=?", {std::string(siteKey)});
  if (!stmt) {
    mcpLog("Failed reading the site data of '{}': {}", siteKey, stmt.error());
    return nullptr;
  }
  auto row = stmt->step();
  if (!row) {
    mcpLog("Failed reading the site data of '{}': {}", siteKey, row.error());
    return nullptr;
  }
  if (!*row) return nullptr;
  std::string value = stmt->columnText(0);
  if (value.empty()) return nullptr;
  auto site = decodeJsonObject(value);
  if (!site) {
    mcpLog("Failed parsing the site data of '{}': {}", siteKey, site.error());
    return nullptr;
  }
  auto content = site->find("content");
  if (content == site->end() || !content->is_object()) return nullptr;
  auto anchors = content->find("anchors");
  return anchors == content->end() ? Json(nullptr) : *anchors;
}

// One row of the page list query, each column read as a driver reads it.
Result<McpStoredPage> scanStoredPage(const SqliteStmt& row) {
  auto id = sqlScanText(row, 0, "id");
  if (!id) return fail(id.error());
  auto front = sqlScanInt64(row, 2, "isFront");
  if (!front) return fail(front.error());
  auto type = sqlScanInt64(row, 3, "type");
  if (!type) return fail(type.error());
  auto sortOrder = sqlScanInt64(row, 4, "sortOrder");
  if (!sortOrder) return fail(sortOrder.error());
  McpStoredPage page;
  page.id = std::move(*id);
  page.parentId = row.columnOptionalText(1);
  page.isFront = *front;
  page.type = *type;
  page.sortOrder = *sortOrder;
  page.data = row.columnText(5);
  return page;
}

// The entry as a value: the stored data object (logged and left empty when it does not parse)
// with the five keys set on top.
Json pageListEntry(const McpStoredPage& page) {
  Json entry = Json::object();
  if (!page.data.empty()) {
    if (auto stored = decodeJsonObject(page.data); stored)
      entry = std::move(*stored);
    else
      mcpLog("Failed parsing data of page '{}': {}", page.id, stored.error());
  }
  entry["id"] = page.id;
  entry["parentId"] = page.parentId ? Json(*page.parentId) : Json(nullptr);
  entry["isFront"] = page.isFront != 0;
  entry["type"] = page.type;
  entry["sortOrder"] = page.sortOrder;
  return entry;
}

// The entry written as writeJson writes pageListEntry's value, for the usual stored data, which
// goes from its text to the entry's text without becoming a value; false (and nothing written,
// nothing logged) for data the canonical writer does not vouch for.
bool appendCanonicalPageListEntry(std::string& out, const McpStoredPage& page) {
  std::string idJson = writeJsonString(page.id);
  std::string parentJson = page.parentId ? writeJsonString(*page.parentId) : std::string("null");
  std::string typeJson = std::to_string(page.type);
  std::string sortJson = std::to_string(page.sortOrder);
  // In key order, as the writer puts them.
  const JsonMemberText set[] = {{"id", idJson},
                                {"isFront", page.isFront != 0 ? "true" : "false"},
                                {"parentId", parentJson},
                                {"sortOrder", sortJson},
                                {"type", typeJson}};
  return appendCanonicalJsonObject(out, page.data, set);
}

// The entry of any row, logged as pageListEntry logs it where the data does not parse.
void appendPageListEntry(std::string& out, const McpStoredPage& page) {
  if (!appendCanonicalPageListEntry(out, page)) out += writeJson(pageListEntry(page));
}

constexpr std::string_view pageListQuery =
    "SELECT `id`, `parentId`, `isFront`, `type`, `sortOrder`, `data` FROM `pages` ORDER BY `sortOrder`, `id`";

// The entries of the page list written as one JSON list; each row is written as it is read, so
// that its log line comes before a later row's scan error, as with mcpPageListOf.
Result<std::string> pageListEntriesText(SqliteDb& db) {
  auto stmt = db.query(pageListQuery, {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  std::string out = "[";
  for (bool first = true;; first = false) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("select failed", more.error()));
    if (!*more) break;
    auto page = scanStoredPage(*stmt);
    if (!page) return fail(Error::wrap("scan failed", page.error()));
    if (!first) out += ',';
    appendPageListEntry(out, *page);
  }
  out += ']';
  return out;
}

// The packet for the written entries and the site's anchors, or the reload packet when it is
// too long.
Req pageListPacketOf(const std::string& entries, SqliteDb& db, const std::string& domain) {
  Json anchors = siteAnchors(db);
  // siteModuleData with "anchors" and "pages", written in key order.
  std::string data = R"({"id":"SiteModule","properties":{"anchors":)";
  data.reserve(data.size() + entries.size() + 64);
  data += writeJson(anchors);
  data += R"(,"pages":)";
  data += entries;
  data += "}}";
  Req req = mcpPacket(domain, "", std::string(moduleAction), std::move(data));
  // Measured as it will be written: the data text escaped inside the packet.
  size_t length = encodedReqLength(req);
  if (length <= maxMessageBytes) return req;
  mcpLog("Page list of {} is {} bytes, more than the collaboration protocol carries: the clients are told to reload it",
         domain, length);
  return mcpPageReloadRequest(domain);
}

}  // namespace

Result<McpPageList> mcpPageListOf(SqliteDb& db) {
  auto stmt = db.query(pageListQuery, {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  McpPageList list;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("select failed", more.error()));
    if (!*more) break;
    auto page = scanStoredPage(*stmt);
    if (!page) return fail(Error::wrap("scan failed", page.error()));
    list.pages.push_back(pageListEntry(*page));
  }
  list.anchors = siteAnchors(db);
  return list;
}

Result<std::optional<std::vector<McpStoredPage>>> mcpPlainStoredPages(SqliteDb& db) {
  auto stmt = db.query(pageListQuery, {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  std::vector<McpStoredPage> pages;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("select failed", more.error()));
    if (!*more) break;
    if (stmt->columnIsNull(0) || stmt->columnType(2) != SQLITE_INTEGER || stmt->columnType(3) != SQLITE_INTEGER ||
        stmt->columnType(4) != SQLITE_INTEGER)
      return std::optional<std::vector<McpStoredPage>>();
    auto page = scanStoredPage(*stmt);
    if (!page) return fail(Error::wrap("scan failed", page.error()));
    pages.push_back(std::move(*page));
  }
  return std::optional<std::vector<McpStoredPage>>(std::move(pages));
}

Result<Req> mcpPageListPacket(SqliteDb& db, const std::string& domain) {
  auto entries = pageListEntriesText(db);
  if (!entries) return fail(entries.error());
  return pageListPacketOf(*entries, db, domain);
}

namespace {

// Room for the usual entries of these rows, so that a list does not copy itself as it grows.
size_t entriesRoom(const std::vector<McpStoredPage>& pages) {
  size_t room = 2;
  for (const auto& page : pages) room += page.data.size() + page.id.size() + 96;
  return room;
}

}  // namespace

McpPageEntryTexts mcpPageEntryTexts(const std::vector<McpStoredPage>& pages) {
  McpPageEntryTexts out;
  out.text.reserve(entriesRoom(pages));
  out.spans.reserve(pages.size());
  for (const auto& page : pages) {
    size_t from = out.text.size();
    if (!appendCanonicalPageListEntry(out.text, page)) out.text.resize(from);
    out.spans.emplace_back(from, out.text.size());
  }
  return out;
}

Req mcpPageListPacketFrom(const std::vector<McpStoredPage>& pages, SqliteDb& db, const std::string& domain,
                          const McpPageEntryTexts* written, const std::vector<bool>& changed) {
  std::string entries;
  entries.reserve(entriesRoom(pages));
  entries += '[';
  for (size_t k = 0; k < pages.size(); ++k) {
    if (k) entries += ',';
    std::string_view before = written && !(k < changed.size() && changed[k]) ? written->entry(k) : std::string_view();
    if (!before.empty())
      entries += before;
    else
      appendPageListEntry(entries, pages[k]);
  }
  entries += ']';
  return pageListPacketOf(entries, db, domain);
}

Req mcpPageReloadRequest(const std::string& domain) {
  return mcpPacket(domain, "", std::string(moduleAction),
                   writeJson(siteModuleData(Json::object({{"changeTemplateComplete", true}}))));
}

Status mcpSendPageList(State& state, SqliteDb& db, const std::string& domain) {
  auto packet = mcpPageListPacket(db, domain);
  if (!packet) return fail(packet.error());
  state.sendToWebsite(domain, *packet);
  return {};
}

}  // namespace tandem
