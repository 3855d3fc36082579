/*
 * Turns a change to one element into the JSON messages that bring builder clients in line with it,
 * and reads the rows those messages need. mcpElementSubtree loads an element with its descendants,
 * mcpElementNextSibling finds the id it stands in front of, mcpElementUpdatePackets compares the
 * record before and after to choose the packets, and mcpSendElementPackets sends them in list
 * order. The sibling travels beside the new parent, so it has to be looked up for the record as it
 * is after the change. A parent loop in the rows does not hang the readers or the nesting, because
 * an id already seen is not followed again.
 */
#include "mcp/project/element_packets.hpp"

#include <map>

#include <fmt/format.h>

#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

// Folds NULL and "" into one value, so a column that goes from one to the other does not count as
// changed when two records are compared.
std::string orEmpty(const std::optional<std::string>& v) { return v.value_or(""); }

// An empty text becomes null as well, so "no parent" has one form in a packet.
Json textOrNull(const std::optional<std::string>& v) {
  return v && !v->empty() ? Json(*v) : Json(nullptr);
}

// The data of one element, its children taken from `byParent` (in subtree order). A loop of
// parent links ends at an element already taken. Iterative: a subtree may be deep.
Json packetData(const std::map<std::string, std::vector<const McpElement*>>& byParent,
                std::set<std::string>& taken, const McpElement& top) {
  // Starts from the stored data: an object is copied whole, while another value such as [1,2] is
  // placed under "content".
  auto own = [](const McpElement& e) {
    Json o = Json::object();
    if (e.data && e.data->is_object())
      o = *e.data;
    else if (e.data && !e.data->is_null())  // stored JSON null is no value, as a NULL column
      o["content"] = *e.data;
    // The columns are written after the stored data and replace keys of the same name, so the row
    // wins if its data holds an outdated "id" or "parentId".
    o["id"] = e.id;
    o["class"] = e.className;
    o["parentId"] = textOrNull(e.parentId);
    o["rootBlockType"] = textOrNull(e.rootBlockType);
    o["sortOrder"] = e.sortOrder;
    if (e.isBackground != 0) o["isBackgroundElement"] = true;
    return o;
  };
  // An element whose children are still being built: `next` is the child to descend into, and
  // `built` gathers the finished ones in the same order.
  struct Frame {
    Json data;
    std::vector<const McpElement*> children;
    size_t next = 0;
    Json built = Json::array();
  };
  // Ids are claimed when the list is made, before the walk enters any of them, so an element that
  // could be reached twice stays with the parent that was expanded first.
  auto childrenOf = [&](const McpElement& e) {
    std::vector<const McpElement*> out;
    auto it = byParent.find(e.id);
    if (it == byParent.end()) return out;
    for (const McpElement* c : it->second)
      if (taken.insert(c->id).second) out.push_back(c);
    return out;
  };
  std::vector<Frame> stack;
  stack.push_back({own(top), childrenOf(top)});
  while (true) {
    // With A over B and C, and D under B, the elements finish as D, B, C, A, each handed to the
    // frame beneath it. `f` points into the vector, so it must not be used after the push or the
    // pop.
    Frame& f = stack.back();
    if (f.next < f.children.size()) {
      const McpElement* c = f.children[f.next++];
      Frame child{own(*c), childrenOf(*c)};
      stack.push_back(std::move(child));
      continue;
    }
    Json done = std::move(f.data);
    // Nested children replace a "children" list in the stored content, and content that is not an
    // object gives way to one. An element without child rows keeps its content as stored.
    if (!f.children.empty()) {
      auto content = done.find("content");
      if (content == done.end() || !content->is_object()) done["content"] = Json::object();
      done["content"]["children"] = std::move(f.built);
    }
    stack.pop_back();
    if (stack.empty()) return done;
    stack.back().built.push_back(std::move(done));
  }
}

}  // namespace

std::string mcpElementRemoveData(const std::string& id, bool fromAllPages) {
  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  o["fromAllPages"] = fromAllPages;
  return writeJson(o);
}

// The recursion begins with the element's own row, so an empty result means that this row does not
// exist. UNION drops ids already found, which ends the walk on a parent loop.
Result<std::vector<std::string>> mcpElementSubtreeIds(SqliteDb& db, const std::string& id) {
  auto stmt = db.query(
      "WITH RECURSIVE `elementTree`(`id`) AS (SELECT `id` FROM `elements` WHERE `id`=? UNION "
      "SELECT `c`.`id` FROM `elements` `c` JOIN `elementTree` `t` ON `c`.`parentId`=`t`.`id`) "
      "SELECT `id` FROM `elementTree`",
      {id});
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  std::vector<std::string> ids;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(wrapf(more.error(), "select failed"));
    if (!*more) break;
    ids.push_back(stmt->columnText(0));
  }
  if (ids.empty()) return failf("element '{}' not found in the project", id);
  return ids;
}

Result<std::vector<McpElement>> mcpElementSubtree(SqliteDb& db, const std::string& id) {
  auto list = queryMcpElements(db, {{"id", {id}}}, true, mcpElementSubtreeLimit);
  if (!list) return fail(list.error());
  if (list->elements.empty()) return failf("element '{}' not found in the project", id);
  // A cut-off list would show clients a tree with elements missing, so it is an error and not a
  // shorter packet.
  if (list->truncated)
    return failf("element '{}' holds more than {} elements, which is more than a packet carries", id,
                 mcpElementSubtreeLimit);
  return std::move(list->elements);
}

// `element` is written even if its id is already in `taken`; the set holds back descendants alone.
// Its own fields come from `element` and not from the list, so a caller can pass a newer record
// than the list holds.
Json mcpElementPacketDataOf(const std::vector<McpElement>& subtree, std::set<std::string>& taken,
                            const McpElement& element) {
  std::map<std::string, std::vector<const McpElement*>> byParent;
  for (const auto& e : subtree)
    if (e.parentId) byParent[*e.parentId].push_back(&e);
  taken.insert(element.id);
  return packetData(byParent, taken, element);
}

// Siblings are ordered by sortOrder, then id. With a at 1, b at 2 and c at 2, the one after b is
// c, since the tie is settled by id, and c has none. Background elements are passed over.
Result<std::string> mcpElementNextSibling(SqliteDb& db, const McpElement& element) {
  std::string page = orEmpty(element.pageId);
  if (page.empty()) return std::string();
  std::vector<SqlValue> values{page};
  std::string parentCondition = "`parentId` IS NULL";
  // In SQL `parentId`=NULL matches no row, so an element without a parent needs IS NULL and binds
  // no value. The values must stay in the order of the question marks.
  if (element.parentId) {
    parentCondition = "`parentId`=?";
    values.emplace_back(*element.parentId);
  }
  values.emplace_back(element.sortOrder);
  values.emplace_back(element.sortOrder);
  values.emplace_back(element.id);
  auto stmt = db.query(fmt::format("SELECT `id` FROM `elements` WHERE `pageId`=? AND {} AND `isBackground`=0 AND "
                                   "(`sortOrder` > ? OR (`sortOrder` = ? AND `id` > ?)) "
                                   "ORDER BY `sortOrder`, `id` LIMIT 1",
                                   parentCondition),
                       values);
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  auto more = stmt->step();
  if (!more) return fail(wrapf(more.error(), "select failed"));
  return *more ? stmt->columnText(0) : std::string();
}

// On the same page up to three packets result: position first, then the whole element if its
// class, root block type or reference changed, then the given properties. A null `properties`
// yields no property packet.
Result<std::vector<McpElementPacket>> mcpElementUpdatePackets(const std::vector<McpElement>& subtree,
                                                              const std::string& nextSibling,
                                                              const Json* properties, const McpElement& before,
                                                              const McpElement& after) {
  std::vector<McpElementPacket> packets;
  std::string oldPage = orEmpty(before.pageId);
  std::string newPage = orEmpty(after.pageId);
  if (oldPage == newPage) {
    if (orEmpty(before.parentId) != orEmpty(after.parentId) || before.sortOrder != after.sortOrder ||
        before.isBackground != after.isBackground) {
      Json move = Json::object();
      move["id"] = after.id;
      move["parentId"] = orEmpty(after.parentId);
      // refId names the element it now stands in front of, hence "after" is false; "" means that
      // no sibling follows.
      move["refId"] = nextSibling;
      move["after"] = false;
      packets.push_back({"move", newPage, writeJson(move)});
    }
    if (before.className != after.className || orEmpty(before.rootBlockType) != orEmpty(after.rootBlockType) ||
        orEmpty(before.referenceTo) != orEmpty(after.referenceTo)) {
      std::set<std::string> taken;
      packets.push_back({"update", newPage, writeJson(mcpElementPacketDataOf(subtree, taken, after))});
    }
    if (properties) {
      Json data = Json::object();
      data["id"] = after.id;
      data["properties"] = *properties;
      packets.push_back({"update-property", newPage, writeJson(data)});
    }
  } else {
    // A client applies packets for its page, so a change of page becomes a removal on the old one
    // and a full addition on the new one. The addition carries the element's data, so `properties`
    // needs no packet of its own here.
    packets.push_back({"remove", oldPage, mcpElementRemoveData(after.id, false)});
    std::set<std::string> taken;
    Json add = mcpElementPacketDataOf(subtree, taken, after);
    add["refId"] = nextSibling;
    add["after"] = false;
    packets.push_back({"add", newPage, writeJson(add)});
  }
  return packets;
}

void mcpSendElementPackets(State& state, const std::string& domain, const std::vector<McpElementPacket>& packets) {
  for (const auto& p : packets) mcpSendPacket(state, domain, p.pageId, p.actionType, p.data);
}

}  // namespace tandem
