#include "mcp/project/page_packets.hpp"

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

Result<Json> scanEntry(const SqliteStmt& row) {
  auto id = sqlScanText(row, 0, "id");
  if (!id) return fail(id.error());
  auto front = sqlScanInt64(row, 2, "isFront");
  if (!front) return fail(front.error());
  auto type = sqlScanInt64(row, 3, "type");
  if (!type) return fail(type.error());
  auto sortOrder = sqlScanInt64(row, 4, "sortOrder");
  if (!sortOrder) return fail(sortOrder.error());
  Json entry = Json::object();
  std::string data = row.columnText(5);
  if (!data.empty()) {
    if (auto stored = decodeJsonObject(data); stored)
      entry = std::move(*stored);
    else
      mcpLog("Failed parsing data of page '{}': {}", *id, stored.error());
  }
  entry["id"] = *id;
  entry["parentId"] = row.columnIsNull(1) ? Json(nullptr) : Json(row.columnText(1));
  entry["isFront"] = *front != 0;
  entry["type"] = *type;
  entry["sortOrder"] = *sortOrder;
  return entry;
}

}  // namespace

Result<McpPageList> mcpPageListOf(SqliteDb& db) {
  auto stmt = db.query(
      "SELECT `id`, `parentId`, `isFront`, `type`, `sortOrder`, `data` FROM `pages` ORDER BY `sortOrder`, `id`", {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  McpPageList list;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("select failed", more.error()));
    if (!*more) break;
    auto entry = scanEntry(*stmt);
    if (!entry) return fail(Error::wrap("scan failed", entry.error()));
    list.pages.push_back(std::move(*entry));
  }
  list.anchors = siteAnchors(db);
  return list;
}

Result<Req> mcpPageListPacket(SqliteDb& db, const std::string& domain) {
  auto list = mcpPageListOf(db);
  if (!list) return fail(list.error());
  Json properties = Json::object();
  properties["pages"] = std::move(list->pages);
  properties["anchors"] = std::move(list->anchors);
  Req req = mcpPacket(domain, "", std::string(moduleAction), writeJson(siteModuleData(std::move(properties))));
  // Measured as it will be written: the data text escaped inside the packet.
  size_t length = encodeReq(req).size();
  if (length <= maxMessageBytes) return req;
  mcpLog("Page list of {} is {} bytes, more than the collaboration protocol carries: the clients are told to reload it",
         domain, length);
  return mcpPageReloadRequest(domain);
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
