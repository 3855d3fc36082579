// The pages of a project database as the page tools see them: the page record, its readers and
// the words for the page types.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace tandem {

class State;

// Page types as the `type` column holds them.
inline constexpr int64_t mcpRegularPageType = 0;
inline constexpr int64_t mcpPopupPageType = 1;
inline constexpr int64_t mcpNotFoundPageType = 2;
inline constexpr int64_t mcpMaintenancePageType = 3;

// A page as the tools report it. The five texts are the stored values of "name", "title",
// "description", "keywords" and "alias", unchanged: a string, an object of language texts or any
// other JSON value; null when the data lacks the key or does not parse.
struct McpPage {
  std::string id;
  int64_t type = 0;
  bool isHomePage = false;
  Json name;
  Json title;
  Json description;
  Json keywords;
  Json urlSlug;
};

// One row of the pages table as the page list reads it.
struct McpStoredPage {
  std::string id;
  std::optional<std::string> parentId;
  int64_t isFront = 0;
  int64_t type = 0;
  int64_t sortOrder = 0;
  std::string data;
};

// The record in the order id, type, isHomePage, name, title, description, keywords, urlSlug.
OrderedJson mcpPageRecord(const McpPage& page);
// The list of records (an empty list, never null).
OrderedJson mcpPageRecords(const std::vector<McpPage>& pages);

// "page", "popup", "custom 404 page", "custom maintenance page", else "page of type <n>".
std::string mcpPageTypeName(int64_t type);

// Fills the five texts from a page's data: empty data sets nothing; data that is not a JSON
// object fails "json decode page data failed: <cause>"; JSON null gives five nulls.
Status parseMcpPageData(std::string_view data, McpPage& page);

// Every page, in sortOrder, id order. A page whose data does not parse stays in the list with
// null texts, and is logged. Errors: "select failed: ...", "scan failed: ...".
Result<std::vector<McpPage>> queryMcpPages(SqliteDb& db);
// The pages as queryMcpPages reads them, from rows already read (with its log lines).
std::vector<McpPage> mcpPagesOf(const std::vector<McpStoredPage>& rows);
// Of those, the page of that id alone (none when no row has it); the data of the others is only
// checked, so that the same log lines come in the same order. `parses`, when given, tells for
// each row whether its data is already known to parse (then it is not read again).
std::optional<McpPage> mcpPageOf(const std::vector<McpStoredPage>& rows, std::string_view id,
                                 const std::vector<bool>& parses = {});
// One page: "page '<id>' not found in project"; "failed parsing the data of page '<id>': ...".
Result<McpPage> queryMcpPage(SqliteDb& db, const std::string& id);
// One page read as queryMcpPages reads each: data that does not parse gives null texts and is
// logged. "page '<id>' not found in project" when there is none.
Result<McpPage> queryMcpListedPage(SqliteDb& db, const std::string& id);
// The pages of the website through a handle of its own, opened without any set-up; closed on
// every path. Errors of mcpProjectDBPath unchanged, "select failed: ..." (also for a file that
// cannot be opened) or "scan failed: ...".
Result<std::vector<McpPage>> findMcpPages(State& state, std::string_view domain);

// The page records of a website written as JSON: the text writeJson(mcpPageRecords(pages)) gives
// for the pages queryMcpPages reads (and logs), with the number of pages.
struct McpPageRecordsText {
  std::string json;
  size_t count = 0;
};
// As queryMcpPages, written: the stored texts go into the records without becoming values first.
// `json` holds `head` and then the records' array.
Result<McpPageRecordsText> queryMcpPageRecordsText(SqliteDb& db, std::string head = {});
// As findMcpPages, written.
Result<McpPageRecordsText> findMcpPageRecordsText(State& state, std::string_view domain, std::string head = {});

// The bytes of a text or blob column ("" for NULL), valid until the statement steps again.
std::string_view mcpColumnBytes(const SqliteStmt& row, int column);

// The page of that id in the list, or null.
const McpPage* mcpFindPage(const std::vector<McpPage>& pages, std::string_view id);

}  // namespace tandem
