/*
 * Decides whether a requested element change has to be turned down, and words the error so that
 * the caller learns what to do instead. One group of checks walks the JSON of an element and its
 * nested elements for Gallery pictures and TextArea text that break the content rules. The other
 * reads the elements table to protect page roots, shared elements, references and the parent tree.
 * A success Status means no objection, and the first broken rule ends a check. The checks only
 * read, so an answer holds for the rows as they stood when it ran.
 */
#include "mcp/project/element_refusals.hpp"

#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "mcp/project/element_change.hpp"

namespace tandem {
namespace {

// The pageId under which the elements shared by every page are stored; it is compared as a page id
// but is not treated as a page.
constexpr std::string_view common = "!common";

// Compiled once, on the first call. It matches an opening tag in either case, such as "<H2>" or
// "<h2 class=", but not "</h2>", since the digit must follow "<h" directly, nor "<header>".
const RE2& headingTagPattern() {
  static const RE2 pattern("(?i)<h[1-6]\\b");
  return pattern;
}

// The pointer leads into `o` and lasts as long as `o` is left unchanged. Null means that the key
// is absent or `o` is no object; a key holding JSON null gives a valid pointer.
const Json* member(const Json& o, std::string_view name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(name));
  return it == o.end() ? nullptr : &*it;
}

bool classIs(const Json& element, std::string_view name) {
  const Json* c = member(element, "class");
  return c && c->is_string() && c->get_ref<const std::string&>() == name;
}

// Holds the element to `rule`, then every element in "children" and "backgroundElement" of its
// "content" and "properties". Deep trees are walked with a stack of their own.
Status walkElements(const Json& top, const std::function<Status(const Json&)>& rule) {
  // The stack holds pointers into `top`, not copies, so the tree must stay unchanged during the
  // walk.
  std::vector<const Json*> stack{&top};
  while (!stack.empty()) {
    const Json* element = stack.back();
    stack.pop_back();
    if (auto refused = rule(*element); !refused) return refused;
    // Gathered first and pushed in reverse, because the stack gives back the last one first. For
    // children A and B, B is pushed before A, so A and everything under it is checked before B,
    // and the error concerns the first fault in reading order.
    std::vector<const Json*> nested;
    for (const char* holder : {"content", "properties"}) {
      const Json* h = member(*element, holder);
      if (!h || !h->is_object()) continue;
      for (const char* key : {"children", "backgroundElement"}) {
        const Json* v = member(*h, key);
        if (!v) continue;
        if (v->is_object()) {
          nested.push_back(v);
        } else if (v->is_array()) {
          // Items that are not objects are no elements and are passed over without an error.
          for (const auto& item : *v)
            if (item.is_object()) nested.push_back(&item);
        }
      }
    }
    // Depth first, in document order.
    for (auto it = nested.rbegin(); it != nested.rend(); ++it) stack.push_back(*it);
  }
  return {};
}

// Worded to fit the messages "element '...' is ... of page '...'": a type of "header" gives "the
// header root block".
std::string rootDescription(const McpElementRoot& row) {
  return row.rootBlockType.empty() ? "a root element" : "the " + row.rootBlockType + " root block";
}

// A parentless element of the shared page is not a page root, and neither is a row without a page.
// The fields hold "" where the column is NULL.
bool isPageRoot(const McpElementRoot& row) { return row.parentId.empty() && !row.pageId.empty() && row.pageId != common; }

// The first column of the first row as text ("" for NULL), or none without a row.
Result<std::optional<std::string>> firstText(SqliteDb& db, std::string_view sql, const std::vector<SqlValue>& values) {
  auto stmt = db.query(sql, values);
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  auto row = stmt->step();
  if (!row) return fail(wrapf(row.error(), "select failed"));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->columnText(0));
}

}  // namespace

// Checks pictures in list order and stops at the first bad one. `n` counts from 1, so the message
// names the picture as a person would count it. An empty list passes. Doubled braces in the
// messages print as single ones.
Status mcpGalleryImagesRefusal(const Json& images) {
  if (!images.is_array())
    return failf(
        "'images' of a Gallery is a list of pictures, and a picture is {{\"file\": \"gallery/name.jpg\"}} (an optional "
        "\"id\" tells the pictures apart) or the path on its own. The title and the description of a picture are "
        "metadata of its file in the media library, not fields of the picture");
  int n = 0;
  for (const auto& item : images) {
    ++n;
    // A plain string is the short form of a picture and stands for its path, so it needs nothing
    // but some text that is not blank.
    if (item.is_string()) {
      if (trimSpace(item.get_ref<const std::string&>()).empty())
        return failf("picture {} of the Gallery is an empty path. A picture is {{\"file\": \"gallery/name.jpg\"}}", n);
      continue;
    }
    if (!item.is_object())
      return failf("picture {} of the Gallery must be a path or {{\"file\": \"gallery/name.jpg\"}}", n);
    const Json* file = member(item, "file");
    // This comes before the check for other keys so that {"src": "a.jpg"} gets the specific
    // answer, with its own path filled into the corrected form. A picture with both "file" and
    // "src" passes here and is refused below for the extra key.
    if (!file || !file->is_string() || trimSpace(file->get_ref<const std::string&>()).empty()) {
      const Json* src = member(item, "src");
      if (src && src->is_string() && !trimSpace(src->get_ref<const std::string&>()).empty())
        return failf(
            "picture {} of the Gallery names the file with \"src\". The field is \"file\", so write {{\"file\": {}}}. "
            "A picture has only \"id\" and \"file\". Title, description, link and address are not fields of the picture",
            n, quoteGo(src->get_ref<const std::string&>()));
      return failf(
          "picture {} of the Gallery has no \"file\". A picture is {{\"file\": \"gallery/name.jpg\"}}, and it has only "
          "\"id\" and \"file\"",
          n);
    }
    for (auto it = item.begin(); it != item.end(); ++it)
      if (it.key() != "id" && it.key() != "file")
        return failf(
            "picture {} of the Gallery has {}, and a picture has only \"id\" and \"file\". \"file\" is the path in the "
            "media library, for example \"gallery/margherita.jpg\"",
            n, quoteGo(it.key()));
    // The id may be left out, but once present it must be text that is not blank: 3, null and "  "
    // are all refused.
    if (const Json* id = member(item, "id"); id && (!id->is_string() || trimSpace(id->get_ref<const std::string&>()).empty()))
      return failf("picture {} of the Gallery has an \"id\" that is not text", n);
  }
  return {};
}

// Looks for "images" under both "content" and "properties", as an element may arrive in either
// shape. A Gallery without the key passes, so an element that says nothing about its pictures is
// not held up.
Status mcpRefuseGalleryPictures(const Json& element) {
  return walkElements(element, [](const Json& e) -> Status {
    if (!classIs(e, "Gallery")) return {};
    for (const char* holder : {"content", "properties"}) {
      const Json* h = member(e, holder);
      if (!h || !h->is_object()) continue;
      if (const Json* images = member(*h, "images"))
        if (auto refused = mcpGalleryImagesRefusal(*images); !refused) return refused;
    }
    return {};
  });
}

// Judges by plain text search, not by parsing the HTML. Tags are sought in the lower-case text,
// while the display rules are sought in a copy without spaces, so "display: grid" and
// "display:grid" are both found.
Status mcpCustomTextRefusal(std::string_view text) {
  std::string lower = toLower(text);
  std::string compact = lower;
  std::erase(compact, ' ');
  bool refused = lower.find("<img") != std::string::npos || lower.find("<div") != std::string::npos ||
                 lower.find("<section") != std::string::npos || lower.find("<table") != std::string::npos ||
                 compact.find("display:grid") != std::string::npos || compact.find("display:flex") != std::string::npos;
  if (!refused) {
    re2::StringPiece input(text.data(), text.size());
    // FindAndConsume moves `input` past each match, so every round finds the next heading, and the
    // loop stops at the second. "<h2>A</h2><p>b</p>" counts one and passes; a further "<h3>" would
    // make it two and be refused.
    int headings = 0;
    while (headings < 2 && RE2::FindAndConsume(&input, headingTagPattern())) ++headings;
    refused = headings >= 2;
  }
  if (!refused) return {};
  return failf(
      "a TextArea is one heading or one paragraph (wb-stl-heading2, wb-stl-heading3 or wb-stl-normal). A photo is a "
      "Picture, several photos are a Gallery, a button is a Button, and cards in a row are a LayoutElement with those "
      "elements inside it. Do not put a gallery, pictures or a flex and grid into the text of one TextArea");
}

// The text is either one string or an object with a text per language. In the object, values that
// are not strings are passed over, and an error is wrapped with the language key so the caller can
// tell which text to change.
Status mcpRefuseTextValue(const Json& text) {
  if (text.is_string()) return mcpCustomTextRefusal(text.get_ref<const std::string&>());
  if (!text.is_object()) return {};
  for (auto it = text.begin(); it != text.end(); ++it) {
    if (!it->is_string()) continue;
    if (auto refused = mcpCustomTextRefusal(it->get_ref<const std::string&>()); !refused)
      return fail(wrapf(refused.error(), "language {}", quoteGo(it.key())));
  }
  return {};
}

// Applies the text rule to each TextArea in the tree, including those nested in other elements,
// wherever "text" appears under "content" or "properties". Other classes may hold such markup as
// far as this check goes.
Status mcpRefuseCustomSection(const Json& element) {
  return walkElements(element, [](const Json& e) -> Status {
    if (!classIs(e, "TextArea")) return {};
    for (const char* holder : {"content", "properties"}) {
      const Json* h = member(e, holder);
      if (!h || !h->is_object()) continue;
      if (const Json* text = member(*h, "text"))
        if (auto refused = mcpRefuseTextValue(*text); !refused) return refused;
    }
    return {};
  });
}

// `condition` is pasted into the SQL as it stands, so it must be fixed text with question marks,
// and anything that comes from a caller belongs in `values`. No match gives an empty list, not an
// error.
Result<std::vector<McpElementRoot>> mcpElementRoots(SqliteDb& db, std::string_view condition,
                                                    const std::vector<SqlValue>& values) {
  auto stmt = db.query(
      fmt::format("SELECT `id`, `pageId`, `parentId`, `rootBlockType` FROM `elements` WHERE {}", condition), values);
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  std::vector<McpElementRoot> rows;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(wrapf(more.error(), "select failed"));
    if (!*more) break;
    // NULL in any of the four reads as the empty text (columnText gives "" for it).
    rows.push_back({stmt->columnText(0), stmt->columnText(1), stmt->columnText(2), stmt->columnText(3)});
  }
  return rows;
}

// Collects the rows that a removal starts from. The element must be on the given page or among the
// shared ones, otherwise the list is empty. With fromAllPages and a reference, it also takes in
// the shared element and everything that references it: if p1 and p2 both reference s, removing p1
// yields p1, p2 and s. p1 then appears twice, as it is found by both queries, so callers must cope
// with duplicates.
Result<std::vector<McpElementRoot>> mcpElementRemovalRoots(SqliteDb& db, const std::string& id,
                                                           const std::string& page, bool fromAllPages) {
  auto rows = mcpElementRoots(db, "`id`=? AND (`pageId`=? OR `pageId`=?)", {id, page, std::string(common)});
  if (!rows || !fromAllPages) return rows;
  auto reference = firstText(db, "SELECT `referenceTo` FROM `elements` WHERE `id`=? AND (`pageId`=? OR `pageId`=?)",
                             {id, page, std::string(common)});
  if (!reference) return fail(reference.error());
  // Without a reference there are no other placements to follow, so removal from all pages comes
  // down to the element itself.
  if (!*reference || (*reference)->empty()) return rows;
  const std::string& r = **reference;
  auto placed = mcpElementRoots(db, "`referenceTo`=? OR `id`=?", {r, r});
  if (!placed) return fail(placed.error());
  rows->insert(rows->end(), placed->begin(), placed->end());
  return rows;
}

// Finds an element that would still point at `id` once `rows` are gone, or "" if there is none.
// The query sets no order, so which of several is returned is not fixed.
Result<std::string> mcpElementRemainingReference(SqliteDb& db, const std::string& id,
                                                 const std::vector<McpElementRoot>& rows) {
  auto stmt = db.query("SELECT `id` FROM `elements` WHERE `referenceTo`=?", {id});
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(wrapf(more.error(), "select failed"));
    if (!*more) return std::string();
    std::string ref = stmt->columnText(0);
    bool inRows = false;
    for (const auto& row : rows) inRows = inRows || row.id == ref;
    if (!inRows) return ref;
  }
}

// An id that is not found gives no rows and so no objection here; reporting it as missing is left
// to the caller. Every row is checked, since a removal from all pages reaches rows on other pages
// too.
Status mcpElementRemovalRefusal(SqliteDb& db, const std::string& id, const std::string& page, bool fromAllPages) {
  auto rows = mcpElementRemovalRoots(db, id, page, fromAllPages);
  if (!rows) return fail(rows.error());
  for (const auto& row : *rows) {
    if (isPageRoot(row))
      return failf(
          "element '{}' is {} of page '{}': the root elements of a page are created with the page and cannot be removed",
          row.id, rootDescription(row), row.pageId);
    // A shared element may go only together with everything that references it. If p1 references
    // s, removing s alone is refused, while removing p1 from all pages puts both into the rows and
    // nothing is left pointing at s.
    if (row.pageId == common) {
      auto remaining = mcpElementRemainingReference(db, row.id, *rows);
      if (!remaining) return fail(remaining.error());
      if (!remaining->empty())
        return failf(
            "element '{}' is {} of the elements shared by every page ('{}') and element '{}' still references it: an "
            "element that is referenced cannot be removed",
            row.id, rootDescription(row), common, *remaining);
    }
  }
  return {};
}

// The target must exist, belong to the shared elements and have no parent. An element deeper in a
// shared tree is refused, because a reference brings in a whole tree from its top.
Status mcpElementReferenceRefusal(SqliteDb& db, const std::string& reference) {
  auto rows = mcpElementRoots(db, "`id`=?", {reference});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return failf("element '{}' cannot be referenced: it is not an element of the project", reference);
  for (const auto& row : *rows)
    if (row.pageId != common || !row.parentId.empty())
      return failf(
          "element '{}' cannot be referenced: a reference points at an element of the elements shared by every page "
          "('{}') that hangs under nothing",
          reference, common);
  return {};
}

// The rule concerns real pages, so no page and the shared one pass at once. The element's own id
// is left out of the search, otherwise an element that keeps its reference would be refused
// because of itself.
Status mcpElementPlacedReferenceRefusal(SqliteDb& db, const std::string& reference, const std::string& page,
                                        const std::string& id) {
  if (page.empty() || page == common) return {};
  auto placed = firstText(db, "SELECT `id` FROM `elements` WHERE `referenceTo`=? AND `pageId`=? AND `id`!=?",
                          {reference, page, id});
  if (!placed) return fail(placed.error());
  if (*placed)
    return failf(
        "element '{}' is placed on page '{}' by element '{}': a page shows the same element of the elements shared by "
        "every page ('{}') once",
        reference, page, **placed, common);
  return {};
}

// Guards one side of the rule that a reference has no children: an element that already has some
// cannot become a reference. mcpElementReferenceChildRefusal guards the other side.
Status mcpElementReferenceChildrenRefusal(SqliteDb& db, const std::string& id, const std::string& reference) {
  auto child = firstText(db, "SELECT `id` FROM `elements` WHERE `parentId`=? LIMIT 1", {id});
  if (!child) return fail(child.error());
  if (*child)
    return failf(
        "element '{}' has element '{}' under it and cannot reference element '{}': a reference is replaced by the tree "
        "of the element it places, so nothing stays under it",
        id, **child, reference);
  return {};
}

// Refuses a parent that is itself a reference. A parent whose referenceTo is NULL or "" passes,
// and so does an id with no row, because this check does not ask whether the parent exists.
Status mcpElementReferenceChildRefusal(SqliteDb& db, const std::string& parent) {
  if (parent.empty()) return {};
  auto reference = firstText(db, "SELECT `referenceTo` FROM `elements` WHERE `id`=?", {parent});
  if (!reference) return fail(reference.error());
  if (*reference && !(*reference)->empty())
    return failf(
        "element '{}' places element '{}' of the elements shared by every page: the tree of that element stands in its "
        "place, so nothing is put under the reference itself",
        parent, **reference);
  return {};
}

Status mcpElementParentLoopRefusal(SqliteDb& db, const std::string& id, const std::string& parent) {
  if (parent.empty()) return {};
  constexpr std::string_view rule =
      "an element never sits under itself or under an element of its own subtree, so name a parent outside that "
      "subtree";
  // Needs its own test, because the query starts at the parent's parent and would not list the
  // parent itself. With a over b over c, moving a under c is refused: the ancestors of c are b and
  // a. Moving c under a passes, as a has none.
  if (parent == id) return failf("element '{}' cannot be put under element '{}': {}", id, parent, rule);
  // The parent sits under the element exactly when the element is among the parent's ancestors.
  // Walked upwards, each step is one look-up by id, where a walk down the element's subtree would
  // make SQLite index every row by parentId first. UNION ends the walk at a loop that is stored
  // already.
  auto below = firstText(db,
                         "WITH RECURSIVE `ancestors`(`id`) AS (SELECT `parentId` FROM `elements` WHERE `id`=? UNION "
                         "SELECT `e`.`parentId` FROM `elements` `e` JOIN `ancestors` `a` ON `e`.`id`=`a`.`id`) "
                         "SELECT `id` FROM `ancestors` WHERE `id`=? LIMIT 1",
                         {parent, id});
  if (!below) return fail(below.error());
  if (*below) return failf("element '{}' cannot be put under element '{}', which sits under it: {}", id, parent, rule);
  return {};
}

// `targetPage` and `targetParent` are the place the element is to have after the update, and
// `element` is its record before it. The rules on references come first, then those on page roots,
// and the loop check is last.
Status mcpElementUpdateRefusal(SqliteDb& db, const std::string& targetPage, const std::string& targetParent,
                               const McpElement& element, const McpElementUpdate& update) {
  // A reference given in the update wins, even an empty one, which clears it and skips the
  // reference checks. Otherwise the stored one counts, so that a mere move to another page is also
  // tested against what that page already shows.
  std::string reference = update.referenceTo ? *update.referenceTo : element.referenceTo.value_or("");
  if (!reference.empty()) {
    if (targetPage == common)
      return failf(
          "element '{}' is an element of the elements shared by every page ('{}') and cannot reference element '{}': a "
          "shared element is shown as it stands",
          element.id, common, reference);
    if (auto refused = mcpElementReferenceRefusal(db, reference); !refused) return refused;
    if (auto refused = mcpElementPlacedReferenceRefusal(db, reference, targetPage, element.id); !refused) return refused;
    // Looks for children only when the update itself sets the reference; one that is merely kept
    // does not trigger it.
    if (update.referenceTo)
      if (auto refused = mcpElementReferenceChildrenRefusal(db, element.id, reference); !refused) return refused;
  }
  if (auto refused = mcpElementReferenceChildRefusal(db, targetParent); !refused) return refused;

  // Built from the record before the update, so an element that is a page root now stays bound by
  // the rules for roots, whatever place is asked for.
  McpElementRoot stored{element.id, element.pageId.value_or(""), element.parentId.value_or(""),
                        element.rootBlockType.value_or("")};
  if (isPageRoot(stored)) {
    std::string d = rootDescription(stored);
    const std::string& g = stored.pageId;
    // These keys are refused within the properties whatever their value, even one equal to the
    // column.
    if (update.properties)
      for (const char* key : {"parentId", "sortOrder", "rootBlockType"})
        if (update.properties->contains(key))
          return failf(
              "element '{}' is {} of page '{}' and '{}' is a column of its row rather than a property of its data: a "
              "root element of a page is not moved or relabelled",
              element.id, d, g, key);
    if (targetPage != g)
      return failf("element '{}' is {} of page '{}' and cannot be moved to page '{}': the root elements of a page are "
                   "created with it",
                   element.id, d, g, targetPage);
    if (!targetParent.empty())
      return failf("element '{}' is {} of page '{}' and cannot be put under element '{}': the root elements of a page "
                   "hang under no element",
                   element.id, d, g, targetParent);
    // Sending the current value again is no move: a root at sortOrder 2 passes with 2 and is
    // refused with 3. The root block type below is treated the same way.
    if (update.sortOrder && *update.sortOrder != element.sortOrder)
      return failf("element '{}' is {} of page '{}' and cannot be moved among the elements of that page: a page is its "
                   "header, its body and its footer, in that order",
                   element.id, d, g);
    if (update.rootBlockType && *update.rootBlockType != stored.rootBlockType)
      return failf("element '{}' is {} of page '{}' and cannot become another kind of root block", element.id, d, g);
    // A page root must leave here. It has a page and no parent, so the next check would take it
    // for an element about to become a root and refuse every update of it.
    return {};
  }
  // Stops an ordinary element from losing its parent on a page. Shared elements may stand without
  // a parent, which is what makes them fit to be referenced, so they are let through.
  if (targetParent.empty() && !targetPage.empty() && targetPage != common)
    return failf("element '{}' would become a root element of page '{}', and a root element of a page is created with "
                 "the page: name the element it is put under",
                 element.id, targetPage);
  // Only a new parent can close a loop, so the ancestors are not walked for an update that leaves
  // the parent alone. An empty parent passes at once.
  if (update.parentId) return mcpElementParentLoopRefusal(db, element.id, *update.parentId);
  return {};
}

}  // namespace tandem
