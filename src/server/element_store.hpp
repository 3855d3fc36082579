// The elements table of a project database, written the way the builder's own packets do.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "server/req.hpp"

namespace tandem {

// Journal, temp store and memory map of a handle that is about to write.
Status prepareProjectDB(SqliteDb& db);

// Whether the property stands at the top level of an element's data (else under "content").
// Letter case counts.
bool isElementsRootProperty(std::string_view name);

// "need delay for element ID '<id>'": the element's parent is not stored yet; kind needDelay,
// the missing parent's id in detail().
Error errorNeedDelay(std::string elementId);

// Where an element goes under a parent: the parent it really hangs from (the shared element of
// a placement), the page of that parent and its sort order among the siblings.
struct ElementPlace {
  std::string parentId;
  std::string pageId;
  int64_t sortOrder = 1;
};

// The last sort order among the children of a (parent, page), as the elements of one tree
// written so far leave it: each child of a long list is placed after the one before without
// reading all its siblings again. Only an integer maximum, or none, is kept; anything else is
// read again every time.
struct SiblingSortCache {
  bool usable = false;  // the table's types and collation make MAX read as the kept values do
  std::map<std::pair<std::string, std::string>, std::optional<int64_t>> last;  // nullopt: no children

  // After a plain insert of a child at `sortOrder`.
  void placed(const ElementPlace& place);
};

// Finds the parent on `reqPageId` or "!common" (errorNeedDelay when it is not there or cannot be
// read; nothing written then), follows a placement to its shared element, and picks the sort
// order: at `refId` (after it when `after`), shifting the later siblings, or after the last
// sibling. `ownSortOrder`, when set and no refId is given, is the place of an element that has
// no siblings yet (its value + 1). `siblings`, when given, is consulted and kept up to date.
Result<ElementPlace> placeElement(SqliteDb& db, const std::string& parentId,
                                  const std::string& reqPageId, const std::string& refId,
                                  bool after, std::optional<int64_t> ownSortOrder,
                                  SiblingSortCache* siblings = nullptr);

// Stores the element object (and the children of a "LayoutElement" in "content"."children")
// on the page of its parent; an id already stored anywhere takes the new values. Consumes the
// keys that are not element data ("id", "class", "parentId", "refId", ...) from `element`.
// Returns the element's id. Only an integer "sortOrder" (one our own code put there) counts.
Result<std::string> addElementToDB(const Req& req, SqliteDb& db, Json& element);

// Merges the properties into the stored data of the element on `pageId` or "!common": root
// properties at the top level, the others in "content".
Status updateElementPropertiesInDB(const std::string& id, const std::string& pageId, SqliteDb& db,
                                   const Json& properties);

// Rows deleted and, when a statement failed, its error (the rows deleted before it stay so).
struct RemovedElements {
  int64_t count = 0;
  std::optional<Error> error;
};

// Deletes the element on `pageId` or "!common" (its descendants stay); with `fromAllPages` and a
// placement, also every placement of its shared element and the shared element.
RemovedElements removeElementFromDB(SqliteDb& db, const std::string& id, const std::string& pageId,
                                    bool fromAllPages);

// Reads a stored or received JSON object as Go reads into a generic map: null gives an empty
// object, any other non-object is an error.
Result<Json> decodeJsonObject(std::string_view text);

}  // namespace tandem
