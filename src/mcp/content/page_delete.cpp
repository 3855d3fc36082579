// pages.delete: a page and its elements go in one transaction; its subpages take its place.
#include <algorithm>

#include "mcp/content/page_writes.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/page_packets.hpp"
#include "mcp/project/page_rules.hpp"
#include "mcp/project/page_texts.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

// By sort order, equal sort orders by id.
void sortPlaces(std::vector<std::string>& ids, const McpPageTrees& trees) {
  // Comparing IDs on equal sort orders gives one fixed order, since the IDs are the keys of the
  // map. Pages c, b, a with sort orders 2, 1, 1 come out as a, b, c.
  std::stable_sort(ids.begin(), ids.end(), [&](const std::string& a, const std::string& b) {
    // `at` throws on an ID the map does not hold. mcpPagePlace passes only IDs it took from that
    // same map.
    int64_t sa = trees.at(a).sortOrder, sb = trees.at(b).sortOrder;
    return sa != sb ? sa < sb : a < b;
  });
}

// Builds the list for the answer text: two IDs a and b give "a, b", and an empty list gives an
// empty string.
std::string joinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// `movedUp` and `homePage` appear only when pages moved or the home page changed, so a reader must
// not expect them. The two counts are written even when they are zero.
OrderedJson deletedRecord(const std::string& domain, const McpPageDeleted& deleted) {
  OrderedJson o = OrderedJson::object();
  o["domain"] = domain;
  o["page"] = mcpPageRecord(deleted.page);
  if (!deleted.movedUp.empty()) o["movedUp"] = deleted.movedUp;
  if (deleted.homePage) o["homePage"] = mcpPageRecord(*deleted.homePage);
  o["pages"] = deleted.pages;
  o["elements"] = deleted.elements;
  return o;
}

}  // namespace

// Any name besides `id` and the common arguments is refused before the ID is read, so a mistyped
// argument cannot go unnoticed in a call that deletes something.
Result<std::string> mcpPageDeleteFrom(const Json& arguments) {
  if (arguments.is_object())
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
      if (it.key() != "id" && !mcpPageCommonArgument(it.key()))
        return failf("argument '{}' is not an argument of a page: name the page to delete with '{}'", it.key(), "id");
  auto id = mcpElementArgumentText(arguments, "id");
  if (!id) return fail(id.error());
  if (id->empty()) return failf("argument '{}' is required", "id");
  return std::move(*id);
}

// Reads just the columns that placement needs and leaves the data of the pages alone. One
// unreadable row fails the whole reading, as a place worked out from part of the pages could be
// wrong.
Result<McpPageTrees> mcpPageTrees(SqliteDb& db) {
  auto stmt = db.query("SELECT `id`, `parentId`, `sortOrder` FROM `pages`", {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  McpPageTrees trees;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("scan failed", more.error()));
    if (!*more) break;
    auto id = sqlScanText(*stmt, 0, "id");
    if (!id) return fail(Error::wrap("scan failed", id.error()));
    auto sortOrder = sqlScanInt64(*stmt, 2, "sortOrder");
    if (!sortOrder) return fail(Error::wrap("scan failed", sortOrder.error()));
    std::string parent = stmt->columnText(1);
    // A parent of "0" counts as no parent, so that an empty string is the one mark of a top-level
    // page mcpPagePlace has to compare with.
    if (parent == "0") parent.clear();
    trees[std::move(*id)] = McpPageTree{std::move(parent), *sortOrder};
  }
  return trees;
}

// Works out the moves without touching the database. It must be given the pages as they were
// before the deletion wrote anything. An unknown ID gives a default placement.
McpPagePlacement mcpPagePlace(const McpPageTrees& trees, const std::string& id) {
  McpPagePlacement place;
  auto self = trees.find(id);
  if (self == trees.end()) return place;
  place.parentId = self->second.parentId;
  place.sortOrder = self->second.sortOrder;
  // A page that names itself as its parent hangs nowhere; it is placed as a top-level page, so
  // that its subpages do not end up under a page that no longer exists.
  if (place.parentId == id) place.parentId.clear();
  for (const auto& [other, tree] : trees) {
    if (other == id) continue;
    // Children are recognised first. A follower shares the parent of the deleted page and has a
    // strictly greater sort order, so siblings before it or level with it stay where they are.
    if (tree.parentId == id)
      place.children.push_back(other);
    else if (tree.parentId == place.parentId && tree.sortOrder > place.sortOrder)
      place.followers.push_back(other);
  }
  // The order of the children decides which place each one takes. The followers all move by the
  // same amount, so their order only fixes the order of the updates.
  sortPlaces(place.children, trees);
  sortPlaces(place.followers, trees);
  // The children fill the one place that falls free, so the followers move by one less than their
  // number. With a page at 2, three children take 2, 3 and 4, the shift is 2 and a follower at 3
  // goes to 5. With no children the shift is -1 and that follower closes up to 2.
  place.shift = static_cast<int64_t>(place.children.size()) - 1;
  return place;
}

// Judges the page by its type alone. The rule about the last regular page needs the whole list and
// is therefore checked in deletePage.
Status mcpPageServiceRefusal(const McpPage& page) {
  if (!mcpPageTypeIsOneOfAKind(page.type)) return {};
  return failf("page '{}' cannot be deleted: it is the {} of the website ('{}'), and a website keeps the one page of "
               "that kind it has, so the builder does not delete it",
               page.id, mcpPageTypeName(page.type), mcpPageShownName(page));
}

namespace {

// The deletion as it runs on the website's writer.
Result<McpPageDeleted> deletePage(State& state, const std::string& domain, const std::string& id) {
  auto db = openMcpProjectDB(state, domain);
  if (!db) return fail(db.error());
  // Taken before anything is read, so that the refusals, the places and the new home page rest on
  // the pages the deletion is written over.
  auto tx = SqliteTransaction::begin(*db);
  if (!tx) return fail(Error::wrap("failed beginning the deletion of a page", tx.error()));

  auto pages = queryMcpPages(*db);
  if (!pages) return fail(pages.error());
  const McpPage* found = mcpFindPage(*pages, id);
  if (!found) return failf("page '{}' not found in project '{}'", id, domain);
  if (auto refused = mcpPageServiceRefusal(*found); !refused) return fail(refused.error());
  // The page to delete is left out of the search and popups do not count. With one regular page
  // and two popups, a popup can be deleted but the regular page cannot.
  bool regularLeft = std::any_of(pages->begin(), pages->end(), [&](const McpPage& p) {
    return p.id != id && p.type == mcpRegularPageType;
  });
  if (!regularLeft)
    return failf("page '{}' cannot be deleted: no regular page of the website would be left, and a website keeps one "
                 "page at least (a popup is not a page of its own)",
                 id);

  McpPageDeleted deleted;
  // Copied before the row goes, because the answer and the log still describe the page after the
  // deletion.
  deleted.page = *found;
  // Has to be read before the updates below, which change the very parents and sort orders the
  // placement is worked out from.
  auto trees = mcpPageTrees(*db);
  if (!trees) return fail(trees.error());
  McpPagePlacement place = mcpPagePlace(*trees, id);
  // Stays empty unless the home page is the one being deleted, and that is what the later steps
  // test. When it is needed a page is sure to be found, because the check above made certain
  // another regular page exists. Of b2, a7 and c1 it picks a7.
  std::string newHome;
  if (found->isHomePage)
    for (const auto& p : *pages)
      if (p.id != id && p.type == mcpRegularPageType && (newHome.empty() || p.id < newHome)) newHome = p.id;

  // Goes by `pageId`, so nested elements are removed together with the root blocks. The value that
  // comes back is reported as the number of elements.
  auto elements = db->exec("DELETE FROM `elements` WHERE `pageId`=?", {id});
  if (!elements) return fail(Error::wrap("failed deleting the elements of the page", elements.error()));
  deleted.elements = *elements;
  // A top-level place is written as NULL, not as an empty string, because the creation of a page
  // finds the top-level pages by `parentId IS NULL`.
  SqlValue parent = place.parentId.empty() ? SqlValue(nullptr) : SqlValue(place.parentId);
  // Children get absolute sort orders, counted up from the place of the deleted page: at 4, three
  // children get 4, 5 and 6.
  for (size_t j = 0; j < place.children.size(); ++j) {
    const std::string& child = place.children[j];
    if (auto r = db->exec("UPDATE `pages` SET `parentId`=?, `sortOrder`=? WHERE `id`=?",
                          {parent, place.sortOrder + static_cast<int64_t>(j), child});
        !r)
      return fail(wrapf(r.error(), "failed putting page '{}' in the place of the page", child));
  }
  // Goes by the list of followers made beforehand. A condition on the sort order would also catch
  // the children that have just been put among them. With exactly one child the place is filled
  // one for one and nothing has to move.
  if (place.shift != 0)
    for (const auto& follower : place.followers)
      if (auto r = db->exec("UPDATE `pages` SET `sortOrder`=`sortOrder`+? WHERE `id`=?", {place.shift, follower}); !r)
        return fail(wrapf(r.error(), "failed moving page '{}' up behind the pages that came up", follower));
  // The flag is cleared everywhere first and then set on one page; the other way round, the
  // clearing would take it from the new home page as well.
  if (!newHome.empty()) {
    if (auto r = db->exec("UPDATE `pages` SET `isFront`=0 WHERE `isFront`!=0", {}); !r)
      return fail(Error::wrap("failed clearing the front page flag", r.error()));
    if (auto r = db->exec("UPDATE `pages` SET `isFront`=1 WHERE `id`=?", {newHome}); !r)
      return fail(Error::wrap("failed setting the front page flag", r.error()));
  }
  // Removed last, when its children already have their new parent and no longer refer to it.
  auto removed = db->exec("DELETE FROM `pages` WHERE `id`=?", {id});
  if (!removed) return fail(Error::wrap("failed deleting the page", removed.error()));
  deleted.pages = *removed;
  if (auto committed = tx->commit(); !committed)
    return fail(Error::wrap("failed saving the deletion of the page", committed.error()));

  // Moved out only now, as the updates above still needed the list. It is in the order of the new
  // places, so the answer lists the pages as they now stand.
  deleted.movedUp = std::move(place.children);
  if (!newHome.empty()) {
    // Read as the page list reads it: damaged data of the new home page fails no deletion that is
    // stored already, and the builders must still be told of it.
    auto home = queryMcpListedPage(*db, newHome);
    if (!home) return fail(home.error());
    deleted.homePage = std::move(*home);
  }
  // Comes after the commit, so the list the clients receive no longer holds the page and already
  // shows the new places.
  if (auto sent = mcpSendPageList(state, *db, domain); !sent) return fail(sent.error());
  mcpLog("Deleted page {} of {}: {} pages and {} elements, {} pages moved up", id, domain, deleted.pages,
         deleted.elements, deleted.movedUp.size());
  return deleted;
}

}  // namespace

// The entry point for a deletion: it hands deletePage to mcpProjectWrite instead of calling it
// directly, so that the deletion runs where the other writes of the project do.
Result<McpPageDeleted> deleteMcpPage(State& state, const std::string& domain, const std::string& id) {
  return mcpProjectWrite(state, domain, [&] { return deletePage(state, domain, id); });
}

// The description promises the refusals, the moving up and the choice of the new home page, so it
// has to change along with deletePage and mcpPagePlace.
std::vector<McpToolOption> mcpPagesDeleteOptions() {
  return {
      mcpDescription(
          "Deletes a page of the pages table of the project named by `loginHashOrSharedLink`, the way the builder "
          "deletes one: the row of the page and every element of it are deleted from the project database in one "
          "transaction, and the WebSocket clients of the website are given the page list of the website - the "
          "packet the builder's own Pages dialog sends when it removes one - which a client applies to the list it "
          "holds instead of reloading the website. Nothing under the page is deleted: the pages that hung under it "
          "take its place in the page list (the first one where the deleted page was, the pages that followed the "
          "deleted page closing up behind them), which is just what the builder's own page removal does with the "
          "pages, and the answer reports them as `movedUp`. A page a website has one of cannot be deleted - the "
          "custom 404 page and the custom maintenance page - and neither can the last regular page of a website: a "
          "website keeps one page at least, and a popup is not a page its visitors reach on their own. When the "
          "deleted page is the page the website opens on, the flag goes to the first regular page of the website by "
          "ID, which the answer reports as `homePage`. The answer reports how many elements were deleted. The "
          "anchors a deleted page was named by are left in the settings of the website, which the builder prunes "
          "when the website is saved, exactly as it does after its own deletion."),
      mcpStringProperty("id", "ID of the page to delete, for example \"a188dda860e600506015caca74ad1773\".", true),
      mcpHints({.destructive = true}),
  };
}

// The page is deleted only once both the project and the ID have been accepted; a failure in
// either returns before the database of the project is opened for writing.
McpToolHandler mcpPagesDelete(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    auto id = mcpPageDeleteFrom(request.arguments);
    if (!id) return mcpErrorResult(id.error().text());
    auto deleted = deleteMcpPage(state, project->domain, *id);
    if (!deleted) return mcpErrorFromStep("failed deleting page", &deleted.error());
    std::string shown = mcpPageShownName(deleted->page);
    // deletePage has logged the deletion already. This entry records that an MCP client asked for
    // it, and adds the name and type of the page.
    mcpLog("MCP client deleted page: {} ({}, '{}', {}, {} elements, {} pages moved up)", project->domain,
           deleted->page.id, shown, mcpPageTypeName(deleted->page.type), deleted->elements, deleted->movedUp.size());
    // The sentence is left open at its end, because the two clauses below are added only when
    // pages moved up or the home page changed, just as their keys are in deletedRecord.
    std::string text = fmt::format("Deleted page '{}' ('{}') from project '{}': {} elements went with it, and the "
                                   "clients of the website were given the new list of pages",
                                   deleted->page.id, shown, project->domain, deleted->elements);
    if (!deleted->movedUp.empty())
      text += fmt::format(", and the {} pages that were under it took its place in the page list: {}",
                          deleted->movedUp.size(), joinIds(deleted->movedUp));
    if (deleted->homePage)
      text += fmt::format(", and page '{}' ('{}') is the page the website opens on now", deleted->homePage->id,
                          mcpPageShownName(*deleted->homePage));
    return mcpStructuredResult(std::move(text), deletedRecord(project->domain, *deleted));
  };
}

}  // namespace tandem
