/*
 * Stores, edits and deletes page elements as rows of the SQLite table `elements`. Adding walks a
 * JSON tree: each object loses the fields that have columns of their own, the rest becomes its
 * `data` value, and `placeElement` settles its page, parent and sort order from rows already
 * stored, so a parent must go in before its children. One `SiblingSortCache` serves a whole add
 * and has to be cleared or updated whenever a sort order changes. Updates rewrite only the `data`
 * column. No transaction is begun here, so a caller that needs all or nothing must hold one.
 */
#include "server/element_store.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tandem {
namespace {

// Property names that an update writes at the top level of the stored object; other names go under
// "content". The size must equal the number of names: a larger one would leave empty entries at
// the end, and then "" would count as a root property.
constexpr std::array<std::string_view, 39> rootProperties = {
    "parentId",        "rootBlockType",    "sortOrder",      "x",
    "y",               "width",            "height",         "individualShadow",
    "individualMargin", "minWidth",        "maxWidth",       "minHeight",
    "maxHeight",       "useMinWidth",      "useMaxWidth",    "useMinHeight",
    "useMaxHeight",    "flexGrow",         "flexShrink",     "anchor",
    "elemClassName",   "animationEffect",  "referenceId",    "isAdminLocked",
    "zIndex",          "startedAsCommon",  "isCommon",       "includePages",
    "commonalityBackup", "isLocked",       "isFullWidth",    "hiddenResp",
    "modes",           "respBackup",       "onclickJs",      "name",
    "customLock",      "groupPath",        "srcCompositionId",
};

// Keys of an element object that describe its placement or commonality, never its data.
constexpr std::array<std::string_view, 6> droppedKeys = {
    "referenceTo", "isCommon", "includePages", "startedAsCommon", "isCommonInherited",
    "commonalityBackup",
};

constexpr std::string_view selectParentSql =
    "SELECT `pageId`, `referenceTo` FROM `elements` WHERE `id`=? AND (`pageId`=? OR "
    "`pageId`='!common')";
// Finds the page that holds the shared element itself, once a parent has turned out to be a
// placement of it.
constexpr std::string_view selectSharedPageSql =
    "SELECT `pageId` FROM `elements` WHERE `id`=? AND (`pageId`=? OR `pageId`='!common')";
// Matches the resolved page alone, without the '!common' alternative: a reference element on
// another page gives no row, and the new element is appended instead.
constexpr std::string_view selectRefSortSql =
    "SELECT `sortOrder` FROM `elements` WHERE `id`=? AND `pageId`=?";
constexpr std::string_view shiftAfterSql =
    "UPDATE `elements` SET `sortOrder`=`sortOrder` + 1 WHERE `parentId`=? AND `pageId`=? AND "
    "`sortOrder` > ?";
constexpr std::string_view shiftBeforeSql =
    "UPDATE `elements` SET `sortOrder`=`sortOrder` + 1 WHERE `parentId`=? AND `pageId`=? AND "
    "`sortOrder` >= ?";
// GROUP BY matters: without it MAX over no siblings would still give one row holding NULL, while
// with it there is no row, which is how `placeElement` recognises an empty parent.
constexpr std::string_view maxSortSql =
    "SELECT MAX(`sortOrder`) FROM `elements` WHERE `parentId`=? AND `pageId`=? GROUP BY "
    "`parentId`";
constexpr std::string_view insertSql =
    "INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, `class`, "
    "`rootBlockType`, `sortOrder`, `data`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The placeholders keep the order of the insert, except that `id` moves from first to last.
// `addOneElement` relies on this when it reuses its insert values for the update.
constexpr std::string_view upsertSql =
    "UPDATE `elements` SET `pageId`=?, `parentId`=?, `referenceTo`=?, `isBackground`=?, "
    "`class`=?, `rootBlockType`=?, `sortOrder`=?, `data`=? WHERE `id`=?";
// The page is read back as well, since the row may sit on '!common' and not on the page asked for.
constexpr std::string_view selectDataSql =
    "SELECT `data`, `pageId`, `referenceTo` FROM `elements` WHERE `id`=? AND (`pageId`=? OR "
    "`pageId`='!common')";
constexpr std::string_view updateDataSql =
    "UPDATE `elements` SET `data`=? WHERE `id`=? AND `pageId`=?";
constexpr std::string_view selectReferenceSql =
    "SELECT `referenceTo` FROM `elements` WHERE `id`=? AND (`pageId`=? OR `pageId`='!common')";
// Has no page condition, so placements go from every page at once.
constexpr std::string_view deleteReferencesSql = "DELETE FROM `elements` WHERE `referenceTo`=?";
constexpr std::string_view deleteByIdSql = "DELETE FROM `elements` WHERE `id`=?";
constexpr std::string_view deleteOnPageSql =
    "DELETE FROM `elements` WHERE `id`=? AND (`pageId`=? OR `pageId`='!common')";

// This is the extended code, 19 (SQLITE_CONSTRAINT) + 6 * 256 = 1555. The comparison works only
// while errors carry extended codes; a clash on another unique index has a different code and
// stays an error.
constexpr int sqlitePrimaryKeyClash = 1555;  // SQLITE_CONSTRAINT_PRIMARYKEY

struct Pragma {
  std::string_view name;
  std::string_view sql;
};
constexpr std::array<Pragma, 3> projectPragmas = {{
    {"journal_mode", "PRAGMA journal_mode=DELETE"},
    {"temp_store", "PRAGMA temp_store=MEMORY"},
    {"mmap_size", "PRAGMA mmap_size=4000000"},
}};

// The statement stepped onto its first row, or the no-row error.
Result<SqliteStmt> queryRow(SqliteDb& db, std::string_view sql, std::vector<SqlValue> params) {
  auto stmt = db.query(sql, params);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // A missing row gets an error kind of its own, so that callers can tell "not there" from a
  // failed query; `placeElement` falls back to appending on the first and gives up on the second.
  if (!*row) return fail(Error::noRows());
  return stmt;
}

// One integer column of the first row; NULL reads as 0.
Result<int64_t> queryInt(SqliteDb& db, std::string_view sql, std::vector<SqlValue> params) {
  auto stmt = queryRow(db, sql, std::move(params));
  if (!stmt) return fail(stmt.error());
  return stmt->columnInt64(0);
}

// Adds one without the undefined behaviour of a signed overflow (the value wraps).
int64_t plusOne(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) + 1); }

// The Go type name that a generic JSON value decodes to, as %T prints it.
std::string_view goTypeName(const Json& v) {
  // All three number kinds give one name because Go decodes every number in a generic JSON value
  // to float64.
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "float64";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

// The JSON kind word of Go's "cannot unmarshal" errors.
std::string_view jsonKindWord(const Json& v) {
  // `decodeJsonObject` deals with null and objects before it asks for the word, so only numbers
  // reach the default there.
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    default: return "number";
  }
}

// Removes the key and returns its value when it is a string.
std::optional<std::string> takeString(Json& obj, std::string_view key) {
  // The key goes even when its value has another type, so a wrongly typed field counts as absent
  // and does not end up in the stored data.
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  std::optional<std::string> out;
  if (it->is_string()) out = it->get<std::string>();
  obj.erase(it);
  return out;
}

std::string toUpperAscii(std::string_view type) {
  std::string out(type);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// SQLite's affinity rules for a declared type (ASCII letters in any case), as far as they
// matter here.
bool hasIntegerAffinity(std::string_view type) { return toUpperAscii(type).find("INT") != std::string::npos; }
bool hasTextAffinity(std::string_view type) {
  std::string upper = toUpperAscii(type);
  // INT is tested first, as SQLite does: a type such as "CHARINT" has integer affinity although it
  // contains CHAR.
  if (upper.find("INT") != std::string::npos) return false;
  for (std::string_view word : {"CHAR", "CLOB", "TEXT"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

// Whether sibling sort orders can be kept while a tree is added, as the builder's schema allows:
// parentId and pageId are texts compared byte for byte (keys equal as bytes are exactly the keys
// its WHERE finds equal), and sortOrder stores the integers written as integers (so MAX of them
// is the largest).
bool siblingSortsKeepable(SqliteDb& db) {
  // Succeeds only when the column exists and has both a declared type and a collation; the null
  // checks must come before either is made into a string_view.
  auto column = [&](const char* name, const char** type, const char** collation) {
    return sqlite3_table_column_metadata(db.handle(), "main", "elements", name, type, collation, nullptr, nullptr,
                                         nullptr) == SQLITE_OK &&
           *type && *collation;
  };
  // With a NOCASE collation, for example, SQL would treat parents "a" and "A" as one while the
  // cache kept two entries, and their sort orders would drift apart.
  for (const char* name : {"parentId", "pageId"}) {
    const char* type = nullptr;
    const char* collation = nullptr;
    if (!column(name, &type, &collation) || !hasTextAffinity(type) || std::string_view(collation) != "BINARY")
      return false;
  }
  // Stored as text, "9" would rank above "10", and MAX would no longer be the largest number.
  const char* type = nullptr;
  const char* collation = nullptr;
  return column("sortOrder", &type, &collation) && hasIntegerAffinity(type);
}

// Stores one element object (its children not yet); hands back its id and its child items.
Result<std::string> addOneElement(const Req& req, SqliteDb& db, Json& obj, Json& children,
                                  SiblingSortCache& siblings) {
  // Fields are taken out of `obj` one by one because whatever remains is written as `data` below.
  // A missing, empty or non-string class or id ends the add before anything of this element is
  // stored.
  std::string cls = takeString(obj, "class").value_or("");
  if (cls.empty()) return failf("field 'class' not found");
  std::string id = takeString(obj, "id").value_or("");
  if (id.empty()) return failf("field 'id' not found");

  std::optional<std::string> refId = takeString(obj, "refId");
  bool after = false;
  if (auto it = obj.find("after"); it != obj.end()) {
    if (it->is_boolean()) after = it->get<bool>();
    obj.erase(it);
  }
  // An absent parentId becomes "", which `placeElement` looks up like any other id.
  std::string parentId = takeString(obj, "parentId").value_or("");
  SqlValue rootBlockType = nullptr;
  if (auto rbt = takeString(obj, "rootBlockType")) rootBlockType = *rbt;
  std::optional<int64_t> ownSortOrder;
  if (auto it = obj.find("sortOrder"); it != obj.end()) {
    // Numbers decoded from JSON text are doubles; only an integer set by our own code counts.
    if (it->is_number_integer()) ownSortOrder = it->get<int64_t>();
    obj.erase(it);
  }
  for (auto key : droppedKeys) obj.erase(std::string(key));

  // Only this class has its children lifted out to become rows of their own; in other classes
  // "content.children" stays in the data. A value there that is no array is dropped.
  if (cls == "LayoutElement") {
    if (auto content = obj.find("content"); content != obj.end() && content->is_object()) {
      if (auto kids = content->find("children"); kids != content->end()) {
        if (kids->is_array()) children = std::move(*kids);
        content->erase(kids);
      }
    }
  }

  // Must follow the removals above, or column fields and whole child trees would be stored a
  // second time inside the data.
  std::string data = writeJson(obj);
  bool usableRef = refId && !refId->empty();
  // A usable reference suppresses the element's own sort order, so if that reference is not found
  // and the parent is empty, the element gets 1.
  auto place = placeElement(db, parentId, req.pageId, usableRef ? *refId : std::string(), after,
                            usableRef ? std::nullopt : ownSortOrder, &siblings);
  if (!place) return fail(place.error());

  // The order must match the column list of `insertSql`. The NULL is `referenceTo`: rows added
  // here are elements in their own right, not placements of a shared one.
  std::vector<SqlValue> values = {id,           place->pageId, place->parentId,    nullptr,
                                  int64_t{0},   cls,           rootBlockType,      place->sortOrder,
                                  SqlBlob{data}};
  auto inserted = db.exec(insertSql, values);
  if (!inserted) {
    const Error* clash = inserted.error().find(ErrorKind::sqlite);
    if (!clash || clash->code() != sqlitePrimaryKeyClash)
      return fail(Error::wrap("insert failed", inserted.error()));
    // The id is stored already (on whatever page): that row takes the new values.
    std::vector<SqlValue> update(values.begin() + 1, values.end());
    update.push_back(id);
    // The row may leave other siblings: what is known of them is read again.
    siblings.last.clear();
    if (auto u = db.exec(upsertSql, update); !u) return fail(Error::wrap("insert failed", u.error()));
  } else {
    // Needed after each insert: `placeElement` leaves the cached maximum as it was, so without
    // this the next sibling would get the same sort order.
    siblings.placed(*place);
  }
  return id;
}

}  // namespace

// Applies the settings in table order and stops at the first that fails, naming it in the error.
Status prepareProjectDB(SqliteDb& db) {
  for (const auto& p : projectPragmas)
    if (auto r = db.exec(p.sql); !r) return fail(wrapf(r.error(), "failed setting '{}'", p.name));
  return {};
}

bool isElementsRootProperty(std::string_view name) {
  for (auto p : rootProperties)
    if (p == name) return true;
  return false;
}

Error errorNeedDelay(std::string elementId) {
  // The message is built before the id is moved into the detail; the other way round it would
  // print a moved-from string. The detail lets a caller get the id without parsing the message.
  Error e(fmt::format("need delay for element ID '{}'", elementId), ErrorKind::needDelay);
  e.withDetail(std::move(elementId));
  return e;
}

// JSON null counts as an empty object; any other non-object is an error, so "[1]" reports "cannot
// unmarshal array".
Result<Json> decodeJsonObject(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  if (v->is_null()) return Json::object();
  if (!v->is_object())
    return fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type "
                                  "map[string]interface {{}}",
                                  jsonKindWord(*v)),
                      ErrorKind::json));
  return v;
}

// A parent and page not yet in the cache stay out of it, so the next placement reads MAX from the
// table. An entry without a value means "known to have no siblings" and takes the new sort order.
void SiblingSortCache::placed(const ElementPlace& place) {
  auto it = last.find({place.parentId, place.pageId});
  if (it == last.end()) return;
  // The larger of the two, as MAX reads it: a sort order that wrapped past the largest integer
  // does not lower it.
  it->second = it->second ? std::max(*it->second, place.sortOrder) : place.sortOrder;
}

// Decides where a new element goes but does not insert it. With a reference element it may already
// have shifted siblings to open a gap; a caller that passes `siblings` must report the finished
// insert through `placed`.
Result<ElementPlace> placeElement(SqliteDb& db, const std::string& parentId,
                                  const std::string& reqPageId, const std::string& refId,
                                  bool after, std::optional<int64_t> ownSortOrder,
                                  SiblingSortCache* siblings) {
  ElementPlace place;
  place.parentId = parentId;
  std::optional<std::string> reference;
  {
    auto parent = queryRow(db, selectParentSql, {parentId, reqPageId});
    // Any failure of this lookup, a missing row included, comes back as the need-delay error with
    // the parent's id.
    if (!parent) return fail(errorNeedDelay(parentId));
    place.pageId = parent->columnText(0);
    reference = parent->columnOptionalText(1);
  }
  if (reference && !reference->empty()) {
    // A placement of a shared element: the new element belongs to the shared element itself.
    place.parentId = *reference;
    // If the parent is a placement on "home" with `referenceTo` "s1", the new element gets parent
    // "s1" and the page on which "s1" is stored.
    auto shared = queryRow(db, selectSharedPageSql, {*reference, reqPageId});
    if (!shared) return fail(Error::wrap("select parent page Id fallback failed", shared.error()));
    place.pageId = shared->columnText(0);
  }

  if (!refId.empty()) {
    auto refSort = queryInt(db, selectRefSortSql, {refId, place.pageId});
    if (refSort) {
      auto shifted = db.exec(after ? shiftAfterSql : shiftBeforeSql,
                             {place.parentId, place.pageId, *refSort});
      // The shift changed sort orders in the table, so cached maxima no longer hold. Clearing
      // comes before the error check, so it happens on failure too.
      if (siblings) siblings->last.clear();
      if (!shifted)
        return fail(Error::wrap(after ? "shifting sort order after ref failed"
                                      : "shifting sort order before ref failed",
                                shifted.error()));
      // With siblings 1, 2, 3 and a reference at 2: "after" moves 3 to 4 and the new element takes
      // 3; "before" moves 2 and 3 to 3 and 4 and it takes 2.
      place.sortOrder = after ? plusOne(*refSort) : *refSort;
      return place;
    }
    if (!refSort.error().is(ErrorKind::noRows))
      return fail(Error::wrap("select ref sort order failed", refSort.error()));
  }

  const bool cached = siblings && siblings->usable;
  // Built from the resolved parent and page, so that children added through different placements
  // of one shared element count in the same entry.
  const std::pair<std::string, std::string> key{place.parentId, place.pageId};
  std::optional<int64_t> lastSort;
  // Kept apart from `lastSort`, because an empty `lastSort` can also be a cached answer: no
  // siblings.
  bool known = false;
  if (cached)
    if (auto it = siblings->last.find(key); it != siblings->last.end()) {
      lastSort = it->second;
      known = true;
    }
  if (!known) {
    auto maxSort = queryRow(db, maxSortSql, {place.parentId, place.pageId});
    if (maxSort) {
      lastSort = maxSort->columnInt64(0);
      // A maximum that is not an integer, such as NULL, is used as read but not cached, so the
      // table is asked again next time.
      if (cached && maxSort->columnType(0) == SQLITE_INTEGER) siblings->last[key] = lastSort;
    } else if (maxSort.error().is(ErrorKind::noRows)) {
      if (cached) siblings->last[key] = std::nullopt;
    } else {
      return fail(Error::wrap("getting max sort order failed", maxSort.error()));
    }
  }
  // Siblings up to 7 give 8. Without siblings an own sort order of 4 gives 5, and with neither the
  // element gets 1.
  place.sortOrder = lastSort ? plusOne(*lastSort) : ownSortOrder ? plusOne(*ownSortOrder) : 1;
  return place;
}

// Returns the id of the top element. `element` is used up on the way: its column fields and
// children are taken out. An error in a descendant ends the walk after earlier elements have been
// written.
Result<std::string> addElementToDB(const Req& req, SqliteDb& db, Json& element) {
  if (!element.is_object()) return failf("field 'class' not found");
  SiblingSortCache siblings;
  // Checked once for the whole tree; if the schema does not qualify, each append reads MAX anew.
  siblings.usable = siblingSortsKeepable(db);
  Json children;
  // The top element goes in first because children look up their parent's row. The walk does not
  // fill in parentId: each child must carry its own.
  auto id = addOneElement(req, db, element, children, siblings);
  if (!id) return id;

  // Depth first, in array order, without recursion: a deep tree from a packet cannot exhaust
  // the stack.
  struct Pending {
    Json items;
    size_t next = 0;
  };
  std::vector<Pending> stack;
  if (children.is_array() && !children.empty()) stack.push_back({std::move(children)});
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next >= top.items.size()) {
      stack.pop_back();
      continue;
    }
    // Advanced before any push, so that after a child's subtree is done the walk resumes at the
    // next sibling. For A with children B (holding C) and D, the rows are written as A, B, C, D.
    size_t index = top.next++;
    Json& child = top.items[index];
    if (!child.is_object())
      return failf("add element failed: non-valid type {} for child at index {}", goTypeName(child),
                   index);
    Json grandchildren;
    auto added = addOneElement(req, db, child, grandchildren, siblings);
    if (!added) return fail(added.error());
    // Pushing has to be the last step of the round: the vector may reallocate, which leaves `top`
    // and `child` dangling.
    if (grandchildren.is_array() && !grandchildren.empty())
      stack.push_back({std::move(grandchildren)});
  }
  return id;
}

// Merges one level deep: a given value replaces the stored one whole, and stored keys that are not
// named stay.
Status updateElementPropertiesInDB(const std::string& id, const std::string& pageId, SqliteDb& db,
                                   const Json& properties) {
  std::string stored;
  std::string rowPage;
  {
    auto row = queryRow(db, selectDataSql, {id, pageId});
    if (!row) return fail(Error::wrap("selecting data failed", row.error()));
    stored = row->columnText(0);
    rowPage = row->columnText(1);
  }
  auto data = decodeJsonObject(stored);
  if (!data) return fail(Error::wrap("json decode data failed", data.error()));

  bool contentReady = false;
  if (properties.is_object()) {
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      if (isElementsRootProperty(it.key())) {
        (*data)[it.key()] = it.value();
        continue;
      }
      // Done once, at the first property that is not a root one; content that is missing or no
      // object is replaced by an empty object. On empty data, {"x": 5, "color": "red"} gives {"x":
      // 5, "content": {"color": "red"}}.
      if (!contentReady) {
        auto content = data->find("content");
        if (content == data->end() || !content->is_object()) (*data)["content"] = Json::object();
        contentReady = true;
      }
      (*data)["content"][it.key()] = it.value();
    }
  }

  // Uses the page read from the row, not the one passed in, or an element on '!common' would not
  // match.
  auto updated = db.exec(updateDataSql, {SqlBlob{writeJson(*data)}, id, rowPage});
  if (!updated) return fail(Error::wrap("update data failed", updated.error()));
  if (*updated == 0) return failf("update data failed: no rows matched");
  return {};
}

// `count` adds up the rows deleted by each step and keeps its value when a later step fails, so a
// result can hold both a count and an error.
RemovedElements removeElementFromDB(SqliteDb& db, const std::string& id, const std::string& pageId,
                                    bool fromAllPages) {
  RemovedElements out;
  if (fromAllPages) {
    std::optional<std::string> reference;
    {
      // The reference must be read before the deletes, since the row that holds it is among those
      // deleted.
      auto row = queryRow(db, selectReferenceSql, {id, pageId});
      if (!row) {
        out.error = Error::wrap("delete failed: select by Id failed", row.error());
        return out;
      }
      reference = row->columnOptionalText(0);
    }
    if (reference && !reference->empty()) {
      auto placements = db.exec(deleteReferencesSql, {*reference});
      if (!placements) {
        out.error = Error::wrap("delete failed: delete reference elements failed", placements.error());
        return out;
      }
      out.count += *placements;
      auto shared = db.exec(deleteByIdSql, {*reference});
      if (!shared) {
        out.error = Error::wrap("delete failed: delete referenced element failed", shared.error());
        return out;
      }
      out.count += *shared;
    }
  }
  // After a removal from all pages the placement is normally gone already and this adds 0: a
  // shared element with three placements counts 3 + 1 + 0 = 4. For an element without a reference
  // this is the only delete.
  auto removed = db.exec(deleteOnPageSql, {id, pageId});
  if (!removed) {
    out.error = Error::wrap("delete failed", removed.error());
    return out;
  }
  out.count += *removed;
  return out;
}

}  // namespace tandem
