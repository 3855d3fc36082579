// The element record as the tools report it, the element filter and query, and the readers of
// one element or of a search.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace tandem {

class State;

// One row of the elements table; NULL text columns are nullopt, distinct from "".
struct McpElement {
  std::string id;
  std::optional<std::string> pageId;
  std::optional<std::string> parentId;
  std::optional<std::string> referenceTo;
  int64_t isBackground = 0;
  std::string className;
  std::optional<std::string> rootBlockType;
  int64_t sortOrder = 0;
  Json properties = Json::object();  // the flat view of the data
  std::optional<Json> data;          // the stored data as parsed; none when empty or NULL
};

// The record with its keys in order: id, pageId, parentId, referenceTo, isBackground, class,
// rootBlockType, sortOrder, properties.
OrderedJson mcpElementJson(const McpElement& element);
// The data's keys but "content", then the keys of its "content" object not already there.
Json mcpElementProperties(const std::optional<Json>& data);

// Column name to the values of which a row must hold one; every column present must match.
using McpElementFilter = std::map<std::string, std::vector<std::string>>;

// The seven filter arguments, in their fixed order; the last one searches the data for text.
struct McpElementFilterColumn {
  std::string_view argument;
  std::string_view column;
  bool fragments;
};
inline constexpr McpElementFilterColumn mcpElementFilterColumns[] = {
    {"id", "id", false},         {"pageId", "pageId", false},   {"parentId", "parentId", false},
    {"referenceTo", "referenceTo", false}, {"class", "class", false}, {"rootBlockType", "rootBlockType", false},
    {"text", "data", true},
};

// The filter of a search's arguments, or "at least one of the arguments ... is required".
Result<McpElementFilter> mcpElementFilterFrom(const Json& arguments);

struct McpSqlCondition {
  std::string text;
  std::vector<SqlValue> values;
};
McpSqlCondition mcpElementWhere(const McpElementFilter& filter);
// "%" + the fragment with \, % and _ escaped by a backslash + "%".
std::string mcpElementTextPattern(std::string_view fragment);
// The nine element columns, each qualified by `alias` when it is not empty.
std::string mcpElementColumns(std::string_view alias);
McpSqlCondition mcpElementsQuery(const McpElementFilter& filter, bool withDescendants, int64_t limit);

// Stored data bytes as a value: none for no bytes, "json decode element data failed: ..." when
// they are no JSON.
Result<std::optional<Json>> parseMcpElementData(std::string_view bytes);

struct McpElementList {
  std::vector<McpElement> elements;
  bool truncated = false;
};
// The matching elements (with descendants: every element below them too) in element order
// (pageId, sortOrder, id), at most n of them.
Result<McpElementList> queryMcpElements(SqliteDb& db, const McpElementFilter& filter, bool withDescendants,
                                        int64_t n);
// The one element with the id, or "element '<id>' not found".
Result<McpElement> findMcpElement(SqliteDb& db, const std::string& id);
// The search of elements.search: its own handle without set-up, at most 500 elements.
Result<McpElementList> findMcpElements(State& state, std::string_view domain, const McpElementFilter& filter,
                                       bool withDescendants);

inline constexpr int64_t mcpElementsSearchLimit = 500;

}  // namespace tandem
