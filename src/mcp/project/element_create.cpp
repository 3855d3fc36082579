#include <set>

#include <fmt/format.h>

#include "mcp/project/arguments.hpp"
#include "mcp/project/element_ids.hpp"
#include "mcp/project/element_refusals.hpp"
#include "mcp/project/element_writes.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/project/style_css.hpp"
#include "server/element_store.hpp"

namespace tandem {
namespace {

bool isFieldName(std::string_view name) {
  for (auto f : mcpElementFieldNames)
    if (f == name) return true;
  return false;
}

// The ids of the rows the element store will write for the tree: the element and, under a
// LayoutElement, its "content"."children", down the tree.
std::vector<std::string> treeIds(const Json& top) {
  std::vector<std::string> ids;
  std::vector<const Json*> stack{&top};
  while (!stack.empty()) {
    const Json* e = stack.back();
    stack.pop_back();
    if (!e->is_object()) continue;
    if (auto id = e->find("id"); id != e->end() && id->is_string()) ids.push_back(id->get<std::string>());
    auto cls = e->find("class");
    if (cls == e->end() || !cls->is_string() || cls->get_ref<const std::string&>() != "LayoutElement") continue;
    auto content = e->find("content");
    if (content == e->end() || !content->is_object()) continue;
    auto kids = content->find("children");
    if (kids == content->end() || !kids->is_array()) continue;
    for (auto it = kids->rbegin(); it != kids->rend(); ++it) stack.push_back(&*it);
  }
  return ids;
}

// The store takes a stored id as an update of that row, on whatever page: an id of the tree that
// is stored already, or given twice, would silently replace another element. A table that cannot
// be read is left to the store, which reports it in its own words (its parent is not found).
Status refuseTakenIds(SqliteDb& db, const Json& element) {
  std::set<std::string> seen;
  for (const auto& id : treeIds(element)) {
    if (!seen.insert(id).second) return failf("element '{}' is given twice in the element tree", id);
    auto stmt = db.query("SELECT 1 FROM `elements` WHERE `id`=?", {id});
    if (!stmt) return {};
    auto row = stmt->step();
    if (!row) return {};
    if (*row) return failf("element '{}' is already in the project: an element id is given to one element only", id);
  }
  return {};
}

}  // namespace

Status mcpElementExpandProperties(Json& element) {
  auto it = element.find("properties");
  if (it != element.end()) {
    Json properties = std::move(*it);
    element.erase(it);
    if (!properties.is_object()) return failf("element '{}' must be an object of property names and their values", "properties");
    for (auto p = properties.begin(); p != properties.end(); ++p)
      if (isFieldName(p.key()))
        return failf(
            "property '{}' cannot be written: it is a field of the element itself rather than a property of its data, "
            "so it is given next to '{}'",
            p.key(), "properties");
    for (auto p = properties.begin(); p != properties.end(); ++p) {
      if (isElementsRootProperty(p.key())) {
        if (!element.contains(p.key())) element[p.key()] = std::move(p.value());
        continue;
      }
      auto content = element.find("content");
      if (content == element.end() || !content->is_object()) element["content"] = Json::object();
      Json& c = element["content"];
      if (!c.contains(p.key())) c[p.key()] = std::move(p.value());
    }
  }
  return mcpElementExpandChildProperties(element);
}

Status mcpElementExpandChildProperties(Json& element) {
  auto content = element.find("content");
  if (content == element.end() || !content->is_object()) return {};
  for (const char* key : {"children", "backgroundElement"}) {
    auto v = content->find(key);
    if (v == content->end()) continue;
    if (v->is_object()) {
      if (auto expanded = mcpElementExpandProperties(*v); !expanded) return expanded;
    } else if (v->is_array()) {
      for (auto& item : *v)
        if (item.is_object())
          if (auto expanded = mcpElementExpandProperties(item); !expanded) return expanded;
    }
  }
  return {};
}

Result<McpElementCreate> mcpElementCreateFrom(const Json& arguments) {
  auto page = mcpElementArgumentText(arguments, "pageId");
  if (!page) return fail(page.error());
  if (page->empty()) return failf("argument '{}' is required: it is the page the element is added to", "pageId");
  auto given = arguments.is_object() ? arguments.find("element") : arguments.end();
  if (!arguments.is_object() || given == arguments.end() || !given->is_object())
    return failf("argument '{}' is required: it is the element to add, in the shape the builder sends in an `add` packet",
                 "element");
  McpElementCreate out{*page, *given};
  Json& element = out.element;
  auto cls = mcpElementFieldText(element, "class");
  if (!cls) return fail(cls.error());
  if (cls->empty()) return failf("element '{}' is required", "class");
  auto parent = mcpElementFieldText(element, "parentId");
  if (!parent) return fail(parent.error());
  if (parent->empty()) {
    if (out.pageId == "!common")
      return failf("element '{}' is required: an element is added into a parent element of a page", "parentId");
    return failf(
        "element '{}' cannot be created: the root elements of a page (its header, its body and its footer, or the body "
        "of a popup) are created with the page, so name the element the new element is added into",
        "parentId");
  }
  auto id = mcpElementFieldText(element, "id");
  if (!id) return fail(id.error());
  if (id->empty())
    element["id"] = mcpNewElementId();
  else if (!mcpElementIdIsValid(*id))
    return failf("element '{}' must be 32 hexadecimal characters starting with a letter, or left out to have one generated",
                 "id");
  else
    element["id"] = *id;  // the id that was checked: with blanks around it no builder could address the element
  if (auto expanded = mcpElementExpandProperties(element); !expanded) return fail(expanded.error());
  mcpCompleteStyleCssUnder(element, "");
  return out;
}

Result<McpElementAddition> mcpElementAddition(Json element) {
  if (auto refused = mcpRefuseGalleryPictures(element); !refused) return fail(refused.error());
  if (auto refused = mcpRefuseCustomSection(element); !refused) return fail(refused.error());
  mcpCompleteStyleCssUnder(element, "");
  auto id = mcpElementFieldText(element, "id");
  if (id && id->empty()) element["id"] = mcpNewElementId();
  std::string packetData = writeJson(element);
  return McpElementAddition{std::move(element), std::move(packetData)};
}

Result<McpElementAdded> addMcpElementIn(SqliteDb& db, const std::string& domain, const std::string& pageId,
                                        McpElementAddition& addition) {
  if (auto taken = refuseTakenIds(db, addition.element); !taken) return fail(taken.error());
  Req req;
  req.domain = domain;
  req.pageId = pageId;
  auto stored = addElementToDB(req, db, addition.element);
  if (!stored) {
    if (const Error* missing = stored.error().find(ErrorKind::needDelay))
      return failf("parent element '{}' was not found in page '{}' (nor in '!common')", missing->detail(), pageId);
    return fail(stored.error());
  }
  auto row = findMcpElement(db, *stored);
  if (!row) return fail(row.error());
  return McpElementAdded{std::move(*row), McpElementPacket{"add", pageId, std::move(addition.packetData)}};
}

Result<McpElement> addMcpElement(State& state, const std::string& domain, const std::string& pageId, Json& element) {
  auto addition = mcpElementAddition(std::move(element));
  if (!addition) return fail(addition.error());
  return mcpProjectWrite(
      state, domain,
      [&]() -> Result<McpElement> {
        auto db = openMcpProjectDB(state, domain);
        if (!db) return fail(db.error());
        // One transaction: a tree is stored whole or not at all, and no packet tells of a half.
        // A lock at its begin or commit reads as it would at the first insert.
        auto tx = SqliteTransaction::begin(*db);
        if (!tx) return fail(wrapf(tx.error(), "insert failed"));
        auto added = addMcpElementIn(*db, domain, pageId, *addition);
        if (!added) return fail(added.error());
        if (auto committed = tx->commit(); !committed) return fail(wrapf(committed.error(), "insert failed"));
        mcpSendElementPackets(state, domain, {added->packet});
        return std::move(added->element);
      });
}

}  // namespace tandem
