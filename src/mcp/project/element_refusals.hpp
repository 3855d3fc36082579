// The rules that keep a website editable, held against every element write: the content rules of
// Gallery pictures and TextArea texts, and the tree and reference rules of the project database.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/element_model.hpp"

namespace tandem {

struct McpElementUpdate;

// The part of a row the tree rules read; NULL columns read as "".
struct McpElementRoot {
  std::string id;
  std::string pageId;
  std::string parentId;
  std::string rootBlockType;
};

// Content rules, over an element object and every element nested in it.
Status mcpRefuseGalleryPictures(const Json& element);
Status mcpGalleryImagesRefusal(const Json& images);
Status mcpRefuseCustomSection(const Json& element);
Status mcpRefuseTextValue(const Json& text);
Status mcpCustomTextRefusal(std::string_view text);

// "SELECT `id`, `pageId`, `parentId`, `rootBlockType` FROM `elements` WHERE " + condition.
Result<std::vector<McpElementRoot>> mcpElementRoots(SqliteDb& db, std::string_view condition,
                                                    const std::vector<SqlValue>& values);
Result<std::vector<McpElementRoot>> mcpElementRemovalRoots(SqliteDb& db, const std::string& id,
                                                           const std::string& page, bool fromAllPages);
// The first element outside `rows` that references `id`, or "".
Result<std::string> mcpElementRemainingReference(SqliteDb& db, const std::string& id,
                                                 const std::vector<McpElementRoot>& rows);
Status mcpElementRemovalRefusal(SqliteDb& db, const std::string& id, const std::string& page, bool fromAllPages);

// The tree and reference rules of one update; `targetPage` and `targetParent` are the element's
// page and parent after it.
Status mcpElementUpdateRefusal(SqliteDb& db, const std::string& targetPage, const std::string& targetParent,
                               const McpElement& element, const McpElementUpdate& update);
Status mcpElementReferenceRefusal(SqliteDb& db, const std::string& reference);
Status mcpElementPlacedReferenceRefusal(SqliteDb& db, const std::string& reference, const std::string& page,
                                        const std::string& id);
Status mcpElementReferenceChildRefusal(SqliteDb& db, const std::string& parent);
Status mcpElementReferenceChildrenRefusal(SqliteDb& db, const std::string& id, const std::string& reference);
// A parent given to an element must lie outside the element's own subtree: under itself or under
// one of its descendants the subtree would hang from nothing any page shows.
Status mcpElementParentLoopRefusal(SqliteDb& db, const std::string& id, const std::string& parent);

}  // namespace tandem
