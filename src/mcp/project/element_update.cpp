/*
 * Turns the arguments of an element update into a change, checks it, writes it to the `elements`
 * table and builds the packets that tell of it. A field left out keeps its stored value, while a
 * parent, reference or root block type given as "" becomes NULL. The steps have a fixed order:
 * find the row, settle the page and parent it will have, refuse, write, read back. The refusal
 * step completes the properties in place, so the later steps must use the same update object.
 * Packets go out only after the commit.
 */
#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_refusals.hpp"
#include "mcp/project/element_writes.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/project/style_css.hpp"
#include "server/element_store.hpp"

namespace tandem {
namespace {

// An argument name that is not listed is refused, not silently dropped. A field added here also
// needs reading in mcpElementUpdateFrom and a place in its last test.
constexpr std::string_view updateFields[] = {"id",    "pageId",        "parentId",     "referenceTo", "class",
                                             "rootBlockType", "isBackground", "sortOrder", "properties"};

bool isUpdateArgument(std::string_view name) {
  if (name == "loginHashOrSharedLink" || name == "collaboratorName") return true;
  for (auto f : updateFields)
    if (f == name) return true;
  return false;
}

// Keeps three outcomes apart: an error for a value that is not a string, an empty optional for an
// argument not given, and the trimmed text otherwise. A parentId of blanks alone trims to "" and
// so clears the parent.
Result<std::optional<std::string>> givenText(const Json& arguments, std::string_view name) {
  const Json* v = mcpGivenArgument(arguments, name);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return failf("argument '{}' must be a string", name);
  return std::optional<std::string>(std::string(trimSpace(v->get_ref<const std::string&>())));
}

SqlValue textOrNull(const std::string& text) { return text.empty() ? SqlValue(nullptr) : SqlValue(text); }

}  // namespace

Result<McpElementUpdate> mcpElementUpdateFrom(const Json& arguments) {
  McpElementUpdate u;
  if (arguments.is_object()) {
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
      if (it.key() == "data")
        return failf(
            "argument '{}' is the whole serialized data of an element and cannot be written as it is: name the "
            "properties to change with '{}'",
            "data", "properties");
      if (!isUpdateArgument(it.key())) return failf("argument '{}' is not a field of an element", it.key());
    }
  }
  auto id = mcpElementArgumentText(arguments, "id");
  if (!id) return fail(id.error());
  if (id->empty()) return failf("argument '{}' is required", "id");
  u.id = *id;
  if (!arguments.is_object()) return failf("nothing to update: name the fields of element '{}' to change", u.id);

  auto page = givenText(arguments, "pageId");
  if (!page) return fail(page.error());
  if (*page && (*page)->empty()) return failf("argument '{}' must name a page, an element cannot be left on no page", "pageId");
  u.pageId = *page;
  auto cls = givenText(arguments, "class");
  if (!cls) return fail(cls.error());
  if (*cls && (*cls)->empty()) return failf("argument '{}' must name a class, an element has to have one", "class");
  u.className = *cls;
  // Unlike the page and the class above, these three may be empty: "" stays in the update as a
  // given value and becomes NULL in mcpElementColumnAssignments.
  for (auto [name, field] : {std::pair{"parentId", &u.parentId}, std::pair{"referenceTo", &u.referenceTo},
                             std::pair{"rootBlockType", &u.rootBlockType}}) {
    auto text = givenText(arguments, name);
    if (!text) return fail(text.error());
    *field = *text;
  }
  if (const Json* flag = mcpGivenArgument(arguments, "isBackground")) {
    if (!flag->is_boolean()) return failf("argument '{}' must be a boolean", "isBackground");
    u.isBackground = flag->get<bool>();
  }
  if (const Json* order = mcpGivenArgument(arguments, "sortOrder")) {
    auto n = mcpWholeNumberArgument(*order, "sortOrder");
    if (!n) return fail(n.error());
    u.sortOrder = *n;
  }
  if (const Json* props = mcpGivenArgument(arguments, "properties")) {
    if (!props->is_object())
      return failf("argument '{}' must be an object that maps a property name to its value", "properties");
    // An empty object would otherwise count as a change in the last test below and pass as an
    // update that alters nothing.
    if (props->empty()) return failf("argument '{}' names no property", "properties");
    u.properties = *props;
  }
  // Tests whether a field was given, not what it holds: isBackground false, sortOrder 0 and
  // parentId "" each count as a change.
  if (!u.pageId && !u.className && !u.parentId && !u.referenceTo && !u.rootBlockType && !u.isBackground &&
      !u.sortOrder && !u.properties)
    return failf("nothing to update: name the fields of element '{}' to change", u.id);
  return u;
}

// Each add appends one assignment and one value, which keeps placeholders and values in step:
// parentId "" with sortOrder 3 gives "`parentId`=?", "`sortOrder`=?" and the values NULL, 3. The
// page and the properties are left out because writeUpdate stores them by other calls.
McpElementAssignments mcpElementColumnAssignments(const McpElementUpdate& u) {
  McpElementAssignments out;
  auto add = [&](const char* assignment, SqlValue value) {
    out.assignments.emplace_back(assignment);
    out.values.push_back(std::move(value));
  };
  if (u.parentId) add("`parentId`=?", textOrNull(*u.parentId));
  if (u.referenceTo) add("`referenceTo`=?", textOrNull(*u.referenceTo));
  if (u.rootBlockType) add("`rootBlockType`=?", textOrNull(*u.rootBlockType));
  if (u.className) add("`class`=?", *u.className);
  if (u.isBackground) add("`isBackground`=?", int64_t{*u.isBackground ? 1 : 0});
  if (u.sortOrder) add("`sortOrder`=?", *u.sortOrder);
  return out;
}

// The walk begins with the element's own row, so an element without children still moves, and a
// count of zero means that its id is not stored. With b under a and c under b, moving a rewrites
// the page of all three and leaves their parents alone.
Status mcpElementMoveSubtree(SqliteDb& db, const std::string& id, const std::string& page) {
  // One statement over the recursive subtree (never one bound value per element, which SQLite
  // caps); UNION ends the walk at a parent loop.
  auto moved = db.exec(
      "WITH RECURSIVE `elementTree`(`id`) AS (SELECT `id` FROM `elements` WHERE `id`=? UNION "
      "SELECT `c`.`id` FROM `elements` `c` JOIN `elementTree` `t` ON `c`.`parentId`=`t`.`id`) "
      "UPDATE `elements` SET `pageId`=? WHERE `id` IN (SELECT `id` FROM `elementTree`)",
      {id, page});
  if (!moved) return fail(wrapf(moved.error(), "update failed"));
  if (*moved == 0) return failf("element '{}' not found in the project", id);
  return {};
}

Status mcpElementPageExists(SqliteDb& db, const std::string& page) {
  if (page == "!common" || page == "!composition") return {};
  auto stmt = db.query("SELECT `id` FROM `pages` WHERE `id`=?", {page});
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  auto row = stmt->step();
  if (!row) return fail(wrapf(row.error(), "select failed"));
  if (!*row) return failf("page '{}' is not a page of the project", page);
  return {};
}

// Fails for a missing element and for one with an empty page alike, so a caller that gets a result
// holds a non-empty page id.
Result<std::string> mcpElementPageOf(SqliteDb& db, const std::string& id) {
  auto stmt = db.query("SELECT `pageId` FROM `elements` WHERE `id`=?", {id});
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  auto row = stmt->step();
  if (!row) return fail(wrapf(row.error(), "select failed"));
  if (!*row) return failf("element '{}' not found in the project", id);
  std::string page = stmt->columnText(0);
  if (page.empty()) return failf("element '{}' belongs to no page", id);
  return page;
}

std::string mcpElementPageId(const McpElement& element) { return element.pageId.value_or(""); }

namespace {

// Where the element stands after the change.
struct UpdateTarget {
  std::string page;
  std::string parent;  // "": none
};

// The page and parent after the change: a page given must exist, and an element goes to the page
// of its parent unless a page given says otherwise, which is refused.
Result<UpdateTarget> updateTarget(SqliteDb& db, const McpElement& before, const McpElementUpdate& update) {
  // Without a parentId in the update the stored parent still counts, so even a change of the
  // sortOrder alone fails when that parent has no row or no page.
  UpdateTarget target{mcpElementPageId(before), update.parentId ? *update.parentId : before.parentId.value_or("")};
  if (update.pageId) {
    target.page = *update.pageId;
    if (auto exists = mcpElementPageExists(db, target.page); !exists) return fail(exists.error());
  }
  if (target.parent.empty()) return target;
  auto parentPage = mcpElementPageOf(db, target.parent);
  if (!parentPage) return fail(parentPage.error());
  if (*parentPage == target.page) return target;
  // Only a page named by the caller can clash. An element under a parent on p1 that is given just
  // pageId p2 is refused here; with parentId "" as well, it has returned above as a root element
  // of p2.
  if (update.pageId)
    return failf(
        "parent element '{}' is on page '{}', not on '{}': an element sits on the page of its parent, so name a "
        "parent of that page, or an empty '{}' to make the element a root element of it",
        target.parent, *parentPage, target.page, "parentId");
  // No page was named, so the parent decides: a parent on p2 takes an element of p1 to p2, and
  // writeUpdate then moves its whole subtree.
  target.page = *parentPage;
  return target;
}

// The builder's tree and reference rules, then the properties checked as content. The properties
// are completed first, so a text given under "txt" is checked as the "text" it becomes.
Status refuseUpdate(SqliteDb& db, const UpdateTarget& target, const McpElement& before, McpElementUpdate& update) {
  if (auto refused = mcpElementUpdateRefusal(db, target.page, target.parent, before, update); !refused)
    return refused;
  if (!update.properties) return {};
  // Changes the caller's update: the completed properties are what writeUpdate stores and what the
  // packets are built with.
  mcpCompleteStyleCssUnder(*update.properties, "");
  Json content = Json::object();
  // The content rules take an element object, so one is put together from the given properties and
  // the class the element will have after the change.
  content["class"] = update.className && !update.className->empty() ? *update.className : before.className;
  content["properties"] = *update.properties;
  if (auto refused = mcpRefuseGalleryPictures(content); !refused) return refused;
  return mcpRefuseCustomSection(content);
}

// The writes, in their order: the page of the whole subtree, the columns, the properties.
Status writeUpdate(SqliteDb& db, const UpdateTarget& target, const McpElement& before, const McpElementUpdate& update) {
  // The move goes first, so the row is already on target.page when updateElementPropertiesInDB is
  // called with that page.
  if (target.page != mcpElementPageId(before))
    if (auto moved = mcpElementMoveSubtree(db, update.id, target.page); !moved) return moved;
  McpElementAssignments columns = mcpElementColumnAssignments(update);
  if (!columns.assignments.empty()) {
    // The id goes last because its placeholder in the WHERE follows those of the assignments.
    columns.values.emplace_back(update.id);
    auto changed = db.exec(fmt::format("UPDATE `elements` SET {} WHERE `id`=?", fmt::join(columns.assignments, ", ")),
                           columns.values);
    if (!changed) return fail(wrapf(changed.error(), "update failed"));
    if (*changed == 0) return failf("update failed: no rows matched");
  }
  if (update.properties)
    if (auto merged = updateElementPropertiesInDB(update.id, target.page, db, *update.properties); !merged)
      return fail(wrapf(merged.error(), "update properties failed"));
  return {};
}

// The element as stored now, its subtree and, when its place changed, its next sibling: what the
// packets of the change are built from.
Result<McpElementUpdated> readBackUpdate(SqliteDb& db, const McpElement& before, const McpElementUpdate& update) {
  auto after = findMcpElement(db, update.id);
  if (!after) return fail(after.error());
  auto subtree = mcpElementSubtree(db, update.id);
  if (!subtree) return fail(subtree.error());
  std::string next;
  // Compares stored rows, not arguments: giving the parent or sortOrder the element already has is
  // no move, and NULL and "" both mean no parent. Without a move, next stays "".
  if (before.parentId.value_or("") != after->parentId.value_or("") || before.sortOrder != after->sortOrder ||
      before.isBackground != after->isBackground || mcpElementPageId(before) != mcpElementPageId(*after)) {
    auto sibling = mcpElementNextSibling(db, *after);
    if (!sibling) return fail(sibling.error());
    next = std::move(*sibling);
  }
  auto packets = mcpElementUpdatePackets(*subtree, next, update.properties ? &*update.properties : nullptr, before,
                                         *after);
  if (!packets) return fail(packets.error());
  return McpElementUpdated{std::move(*packets), std::move(*after)};
}

}  // namespace

// The caller must hold an open transaction and drop it on an error: writeUpdate can fail after the
// subtree has moved, and nothing here undoes that.
Result<McpElementUpdated> updateMcpElementIn(SqliteDb& db, const std::string& domain, McpElementUpdate& update) {
  auto before = findMcpElement(db, update.id);
  if (!before) return failf("element '{}' not found in project '{}'", update.id, domain);
  auto target = updateTarget(db, *before, update);
  if (!target) return fail(target.error());
  if (auto refused = refuseUpdate(db, *target, *before, update); !refused) return fail(refused.error());
  // Nothing is written before this point.
  if (auto written = writeUpdate(db, *target, *before, update); !written) return fail(written.error());
  return readBackUpdate(db, *before, update);
}

// The update is taken by value because refuseUpdate completes its properties in place.
Result<McpElementUpdated> updateMcpElement(State& state, const std::string& domain, McpElementUpdate update) {
  return mcpProjectWrite(state, domain, [&]() -> Result<McpElementUpdated> {
    auto db = openMcpProjectDB(state, domain);
    if (!db) return fail(db.error());
    // Taken before the first check reads anything: the refusals see the rows the change is
    // written over, and the change is stored whole or not at all. A lock at its begin or commit
    // reads as it would at the first write: the properties' when they are all that changes (a
    // page given may move the subtree first).
    std::string_view firstWrite =
        !update.pageId && mcpElementColumnAssignments(update).assignments.empty() && update.properties
                                      ? "update properties failed: update data failed"
                                      : "update failed";
    // An early return from here on drops tx without a commit, which undoes whatever writeUpdate
    // had already done.
    auto tx = SqliteTransaction::begin(*db);
    if (!tx) return fail(wrapf(tx.error(), "{}", firstWrite));
    auto updated = updateMcpElementIn(*db, domain, update);
    if (!updated) return fail(updated.error());
    if (auto committed = tx->commit(); !committed) return fail(wrapf(committed.error(), "{}", firstWrite));
    // Sent after the commit, so the builder clients are not told of a change that failed to be
    // stored.
    mcpSendElementPackets(state, domain, updated->packets);
    return std::move(*updated);
  });
}

}  // namespace tandem
