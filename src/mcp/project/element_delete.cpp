#include "mcp/project/arguments.hpp"
#include "mcp/project/element_refusals.hpp"
#include "mcp/project/element_writes.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/toolkit.hpp"
#include "server/element_store.hpp"

namespace tandem {

Result<McpElementDelete> mcpElementDeleteFrom(const Json& arguments) {
  McpElementDelete out;
  auto id = mcpElementArgumentText(arguments, "id");
  if (!id) return fail(id.error());
  if (id->empty()) return failf("argument '{}' is required", "id");
  out.id = *id;
  auto page = mcpElementArgumentText(arguments, "pageId");
  if (!page) return fail(page.error());
  out.pageId = *page;
  if (arguments.is_object()) {
    auto flag = arguments.find("fromAllPages");
    if (flag != arguments.end() && !flag->is_null()) {
      if (!flag->is_boolean()) return failf("argument '{}' must be a boolean", "fromAllPages");
      out.fromAllPages = flag->get<bool>();
    }
  }
  return out;
}

Result<McpElementRemoval> removeMcpElement(State& state, const std::string& domain, const std::string& id,
                                           const std::string& pageId, bool fromAllPages) {
  return mcpProjectWrite(state, domain, [&]() -> Result<McpElementRemoval> {
    auto db = openMcpProjectDB(state, domain);
    if (!db) return fail(db.error());
    // Taken before the refusals read anything: no write can slip a reference to the element in
    // between the check and the deletion.
    auto tx = SqliteTransaction::begin(*db);
    if (!tx) return fail(wrapf(tx.error(), "delete failed"));
    std::string page = pageId;
    if (page.empty()) {
      auto stmt = db->query("SELECT `pageId` FROM `elements` WHERE `id`=?", {id});
      if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
      auto row = stmt->step();
      if (!row) return fail(wrapf(row.error(), "select failed"));
      if (!*row) return failf("element '{}' not found in project '{}'", id, domain);
      page = stmt->columnText(0);
      if (page.empty()) return failf("element '{}' belongs to no page, name one with '{}'", id, "pageId");
    }
    if (auto refused = mcpElementRemovalRefusal(*db, id, page, fromAllPages); !refused) return fail(refused.error());
    RemovedElements removed = removeElementFromDB(*db, id, page, fromAllPages);
    if (removed.error) return fail(*removed.error);
    if (auto committed = tx->commit(); !committed) return fail(wrapf(committed.error(), "delete failed"));
    mcpSendPacket(state, domain, page, "remove", mcpElementRemoveData(id, fromAllPages));
    return McpElementRemoval{page, removed.count};
  });
}

}  // namespace tandem
