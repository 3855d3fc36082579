/*
 * Carries out layouts.apply: it checks the arguments, then fills an empty page body with planned
 * sections, puts navigation bars into empty header and footer blocks and paints the body in the
 * theme's canvas colour. The handler opens one transaction and passes the same database handle
 * through each step, so a failure at any point leaves nothing stored. The steps append their
 * element packets to one shared list, and that list is sent only after the commit. Refusals and
 * failures both travel back as tool error results.
 */
#include "mcp/layouts/layouts_apply.hpp"

#include "base/text.hpp"
#include "mcp/layouts/section_compose.hpp"
#include "mcp/layouts/section_trees.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_ids.hpp"
#include "mcp/project/element_writes.hpp"
#include "mcp/project/project_db.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

// Shared by the emptiness check and the painting so that both pick the same element. If a page has
// several root body elements, the one with the lowest sortOrder is taken.
constexpr std::string_view bodyQuery =
    "SELECT `id` FROM `elements` WHERE `pageId`=? AND `rootBlockType`='body' AND `parentId` IS NULL "
    "ORDER BY `sortOrder` LIMIT 1";
// Counts the links after the brand, so a header shows at most four page names.
constexpr int64_t headerLinks = 3;

// One slot element of a bar: a TextArea at a fixed place.
struct BarCell {
  std::string_view part;  // "brand", "link", "label"
  int64_t sortOrder;
  int64_t x;
  int64_t y;
  int64_t width;
  int64_t height;
  int64_t size;
};

// Builds the element through the same function as a layout slot, with a slot definition made up
// for the purpose, then sets the place, width and text that are particular to a bar.
Json barCell(const std::string& barId, const std::string& blockType, const BarCell& cell, const std::string& text,
             const McpThemeDef& theme) {
  McpLayoutSlotDef def{std::string(cell.part), "TextArea", false, "", 400, cell.height};
  Json e = mcpLayoutElement(mcpNewElementId(), barId, blockType + "." + std::string(cell.part), text,
                            cell.sortOrder, def, theme, cell.y);
  // These assignments come after mcpLayoutElement because they replace whatever it put under the
  // same keys.
  e["x"] = cell.x;
  e["width"] = cell.width;
  e["content"] = Json{{"text", mcpLayoutHTML(theme.textColor, cell.size, text)}};
  return e;
}

}  // namespace

// Tells three refusals apart: no such page, a page without a body, and a body that already has
// elements. The id it returns is the parent the sections are planned under, so it must be read in
// the same transaction that writes them.
Result<std::string> mcpLayoutEmptyBody(SqliteDb& db, const std::string& pageId) {
  {
    auto page = db.query("SELECT `id` FROM `pages` WHERE `id`=?", {pageId});
    if (!page) return fail(wrapf(page.error(), "select page failed"));
    auto row = page->step();
    if (!row) return fail(wrapf(row.error(), "select page failed"));
    if (!*row) return failf("page '{}' not found", pageId);
  }
  // Declared outside the block so the id outlives the statement it is read from, which is closed
  // before the next query.
  std::string bodyId;
  {
    auto body = db.query(bodyQuery, {pageId});
    if (!body) return fail(wrapf(body.error(), "select body failed"));
    auto row = body->step();
    if (!row) return fail(wrapf(row.error(), "select body failed"));
    if (!*row) return failf("page '{}' has no body", pageId);
    bodyId = body->columnText(0);
  }
  // Only direct children are counted; one is enough to refuse the call.
  auto count = db.query("SELECT COUNT(*) FROM `elements` WHERE `pageId`=? AND `parentId`=?", {pageId, bodyId});
  if (!count) return fail(wrapf(count.error(), "select body children failed"));
  auto row = count->step();
  if (!row) return fail(wrapf(row.error(), "select body children failed"));
  if (*row && count->columnInt64(0) > 0)
    return failf(
        "the body of page '{}' already has elements: layouts.apply writes only an empty body, so change a slot "
        "with sections.fill",
        pageId);
  return bodyId;
}

Result<std::vector<std::string>> mcpLayoutPageNames(SqliteDb& db) {
  auto rows = db.query("SELECT `data` FROM `pages` WHERE `type`=0 ORDER BY `sortOrder`, `id`", {});
  if (!rows) return fail(rows.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto data = parseJson(rows->columnText(0));
    // Unreadable page data skips that page rather than failing the call, since the names serve
    // only the bars. A name that is not a plain string is skipped in the same way.
    if (!data || !data->is_object()) continue;
    auto name = data->find("name");
    if (name == data->end() || !name->is_string()) continue;
    std::string_view text = trimSpace(name->get_ref<const std::string&>());
    // The view points into this row's parsed data, so it is copied into the list before the next
    // step.
    if (!text.empty()) names.emplace_back(text);
  }
  return names;
}

// An empty optional means the page has no such block, which differs from a block with zero
// children: the caller fills only the second.
Result<std::optional<McpLayoutBlockInfo>> mcpLayoutBlock(SqliteDb& db, const std::string& pageId,
                                                        const std::string& blockType) {
  McpLayoutBlockInfo block;
  {
    auto rows = db.query(
        "SELECT `id` FROM `elements` WHERE `pageId`=? AND `rootBlockType`=? AND `parentId` IS NULL "
        "ORDER BY `sortOrder` LIMIT 1",
        {pageId, blockType});
    if (!rows) return fail(rows.error());
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<McpLayoutBlockInfo>();
    block.id = rows->columnText(0);
  }
  auto count = db.query("SELECT COUNT(*) FROM `elements` WHERE `parentId`=?", {block.id});
  if (!count) return fail(count.error());
  auto row = count->step();
  if (!row) return fail(row.error());
  block.children = *row ? count->columnInt64(0) : 0;
  return std::optional<McpLayoutBlockInfo>(std::move(block));
}

// The first page name becomes the brand and the next three the links; further names are left out
// of the header. A footer puts all the names into a single label instead. Nothing is written here;
// the returned element is stored by mcpLayoutBar.
Json mcpLayoutBarElement(const std::string& blockId, const std::string& blockType,
                         const std::vector<std::string>& pageNames, int64_t barHeight, const McpThemeDef& theme) {
  std::string barId = mcpNewElementId();
  Json children = Json::array();
  if (blockType == "header") {
    if (!pageNames.empty())
      children.push_back(barCell(barId, blockType, {"brand", 0, 72, 26, 420, 32, 18}, pageNames[0], theme));
    // The index serves as page index, sort order and position. With five names, the links are
    // names 1 to 3 at x 640, 790 and 940, each 140 wide with a gap of 10, and name 4 is dropped.
    for (int64_t i = 1; i <= headerLinks && i < static_cast<int64_t>(pageNames.size()); ++i)
      children.push_back(barCell(barId, blockType, {"link", i, 640 + 150 * (i - 1), 28, 140, 28, 14},
                                 pageNames[static_cast<size_t>(i)], theme));
  } else {
    std::string label;
    // The separator goes in front of each name but the first, so the label neither starts nor ends
    // with spaces.
    for (const auto& name : pageNames) label += (label.empty() ? "" : "      ") + name;
    children.push_back(barCell(barId, blockType, {"label", 0, 72, 28, 1040, 96, 14}, label, theme));
  }
  return mcpLayoutSectionElement(barId, blockId, blockType + ".bar", 0, 0, barHeight,
                                 Json{{"color", theme.canvasColor}}, "horizontal", false, std::move(children));
}

Status mcpLayoutBar(SqliteDb& db, const std::string& domain, const std::string& pageId, const std::string& blockId,
                    const std::string& blockType, const std::vector<std::string>& pageNames, int64_t barHeight,
                    const McpThemeDef& theme, std::vector<McpElementPacket>& packets) {
  auto addition = mcpElementAddition(mcpLayoutBarElement(blockId, blockType, pageNames, barHeight, theme));
  if (!addition) return fail(addition.error());
  auto added = addMcpElementIn(db, domain, pageId, *addition);
  if (!added) return fail(added.error());
  // Appended only once the element is stored, so a failed addition leaves no packet behind.
  packets.push_back(std::move(added->packet));
  return {};
}

Status mcpLayoutChrome(SqliteDb& db, const std::string& domain, const std::string& pageId, const McpThemeDef& theme,
                       std::vector<McpElementPacket>& packets) {
  auto names = mcpLayoutPageNames(db);
  if (!names) return fail(names.error());
  // Without names there is nothing to show, so this counts as success and the rest of the layout
  // goes ahead.
  if (names->empty()) return {};
  const struct {
    std::string_view type;
    int64_t height;
  } blocks[] = {{"header", 80}, {"footer", 88}};
  for (const auto& b : blocks) {
    std::string type(b.type);
    auto block = mcpLayoutBlock(db, pageId, type);
    if (!block) return fail(block.error());
    // A missing block is not created, and one that already has children is left as it is. The two
    // are judged separately, so a page may get a footer bar and keep its own header.
    if (!*block || (*block)->children > 0) continue;
    if (auto st = mcpLayoutBar(db, domain, pageId, (*block)->id, type, *names, b.height, theme, packets); !st) return st;
  }
  return {};
}

Status mcpLayoutUpdateProperties(SqliteDb& db, const std::string& domain, const std::string& id, Json properties,
                                 std::vector<McpElementPacket>& packets) {
  McpElementUpdate update;
  update.id = id;
  update.properties = std::move(properties);
  auto updated = updateMcpElementIn(db, domain, update);
  if (!updated) return fail(updated.error());
  // One update can yield several packets; they keep their order behind those already collected.
  for (auto& p : updated->packets) packets.push_back(std::move(p));
  return {};
}

// Finds the body again by page id rather than taking the id from the caller, so it can be called
// on its own. A page without a body is an error here.
Status mcpLayoutPaintCanvas(SqliteDb& db, const std::string& domain, const std::string& pageId,
                            const std::string& color, std::vector<McpElementPacket>& packets) {
  std::string bodyId;
  {
    auto body = db.query(bodyQuery, {pageId});
    if (!body) return fail(body.error());
    auto row = body->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(Error::noRows());
    bodyId = body->columnText(0);
  }
  return mcpLayoutUpdateProperties(db, domain, bodyId, Json{{"background", Json{{"color", color}}}}, packets);
}

OrderedJson mcpLayoutsApplyResult(const McpLayoutsApplyCall& call, const std::vector<McpLayoutBuilt>& written) {
  OrderedJson sections = OrderedJson::array();
  for (const auto& built : written) {
    OrderedJson slots = OrderedJson::object();
    // Maps the slot role to the id of the stored element, which is what a client passes to
    // sections.fill.
    for (const auto& [role, id] : built.slots) slots[role] = id;  // std::map: sorted like a generic map
    OrderedJson section = OrderedJson::object();
    section["id"] = built.id;
    section["elementId"] = built.elementId;
    section["slots"] = std::move(slots);
    sections.push_back(std::move(section));
  }
  OrderedJson record = OrderedJson::object();
  record["layout"] = call.layout.id;
  record["theme"] = call.theme.id;
  record["pageId"] = call.pageId;
  record["sections"] = std::move(sections);
  return record;
}

// Errors come in two forms. A page that does not qualify or a plan that is refused is reported in
// its own words, while a failed write is wrapped as "failed applying layout". Sections may already
// be written when a later step fails, so the caller must not commit after an error.
std::expected<McpLayoutsApplied, McpCallResult> mcpLayoutsApplyIn(SqliteDb& db, const McpLayoutsApplyCall& call) {
  const std::string& domain = call.project.domain;
  auto failed = [](const Error& cause) { return std::unexpected(mcpErrorFromStep("failed applying layout", &cause)); };
  auto body = mcpLayoutEmptyBody(db, call.pageId);
  if (!body) return std::unexpected(mcpErrorResult(body.error().text()));
  // Planned here, under the body this transaction read: the sections hang from it.
  auto plan = mcpLayoutPlan(call.layout, call.theme, *body, call.slots);
  if (!plan) return std::unexpected(mcpErrorResult(plan.error().text()));
  McpLayoutsApplied applied;
  for (auto& built : *plan) {
    // The element is moved out here, so the entry kept below serves only for its id, elementId and
    // slots.
    auto addition = mcpElementAddition(std::move(built.element));
    if (!addition) return failed(addition.error());
    auto added = addMcpElementIn(db, domain, call.pageId, *addition);
    if (!added) return failed(added.error());
    applied.packets.push_back(std::move(added->packet));
    applied.sections.push_back(std::move(built));
  }
  // Packets follow the order of the writes: sections, header bar, footer bar, then the body's
  // background.
  if (auto st = mcpLayoutChrome(db, domain, call.pageId, call.theme, applied.packets); !st) return failed(st.error());
  if (auto st = mcpLayoutPaintCanvas(db, domain, call.pageId, call.theme.canvasColor, applied.packets); !st)
    return failed(st.error());
  return applied;
}

McpToolHandler mcpLayoutsApply(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    // Arguments are checked before the project write begins, so a bad layout or theme name never
    // takes a turn as a writer.
    auto call = mcpLayoutsApplyArguments(state, stores, ctx, request);
    if (!call) return std::move(call.error());
    // Refers into call, which lives until the handler returns and so covers the write and the log
    // line.
    const std::string& domain = call->project.domain;
    auto done = mcpProjectWrite(state, domain, [&]() -> Result<McpCallResult> {
      auto db = openMcpProjectDB(state, domain);
      if (!db) return mcpErrorFromStep("failed opening project", &db.error());
      // One transaction from the empty-body check to the painted body: the page is laid out whole
      // or left as it was, also when the process dies in the middle, and no packet tells of a half.
      auto tx = SqliteTransaction::begin(*db);
      if (!tx) return mcpErrorFromStep("failed opening project", &tx.error());
      auto applied = mcpLayoutsApplyIn(*db, *call);
      // Returning without a commit lets the transaction's destructor roll back whatever was
      // written.
      if (!applied) return std::move(applied.error());
      if (auto committed = tx->commit(); !committed)
        return mcpErrorFromStep("failed applying layout", &committed.error());
      // Comes after the commit, so clients are not told of elements that a failed commit did not
      // keep.
      mcpSendElementPackets(state, domain, applied->packets);
      return mcpStructuredOnlyResult(mcpLayoutsApplyResult(*call, applied->sections));
    });
    // An error here belongs to the write itself. A refusal from inside the callback arrives as a
    // normal value with isError set, which is why the log line tests that flag.
    if (!done) return mcpErrorFromStep("failed opening project", &done.error());
    if (!done->isError) mcpLog("MCP client applied layout {} on page {} of {}", call->layout.id, call->pageId, domain);
    return std::move(*done);
  };
}

// A value of the wrong type is treated as absent: a pageId sent as the number 5 reads as "" and is
// refused as missing.
std::string mcpLayoutTextArgument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return {};
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return {};
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

// Checks run in a fixed order and stop at the first refusal: project, pageId, layout, theme,
// slots. An absent layout is refused as unknown, an absent theme becomes light. Whether the page
// exists is left to the transaction, which has the database open.
std::expected<McpLayoutsApplyCall, McpCallResult> mcpLayoutsApplyArguments(State& state, McpStores& stores, const McpCallContext& ctx,
                                                                           const McpCallRequest& request) {
  auto project = mcpCallProject(state, stores, ctx, request);
  if (!project) return std::unexpected(std::move(project.error()));
  const Json& args = request.arguments;
  McpLayoutsApplyCall call;
  call.project = std::move(*project);

  call.pageId = mcpLayoutTextArgument(args, "pageId");
  if (call.pageId.empty()) return std::unexpected(mcpErrorResult("argument 'pageId' is required"));
  std::string layoutId = mcpLayoutTextArgument(args, "layout");
  auto layout = mcpLayoutByID(layoutId);
  if (!layout)
    return std::unexpected(mcpErrorResult(
        fmt::format("unknown layout {}: layouts.list returns {}", quoteGo(layoutId), mcpLayoutIDs())));
  call.layout = std::move(*layout);
  std::string themeId = mcpLayoutTextArgument(args, "theme");
  auto theme = mcpThemeByID(themeId);
  if (!theme)
    return std::unexpected(
        mcpErrorResult(fmt::format("unknown theme {}: the themes are {}", quoteGo(themeId), mcpThemeIDs())));
  call.theme = std::move(*theme);
  auto slots = mcpLayoutStringMap(args, "slots");
  if (!slots) return std::unexpected(mcpErrorResult(slots.error().text()));
  call.slots = std::move(*slots);
  return call;
}

}  // namespace tandem
