// The page tools' requests and operations: what each tool reads from its arguments, the database
// work of pages.create, pages.update and pages.delete, and the tools' options and handlers.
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
#include "mcp/project/page_model.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;

// The arguments title, description, keywords and urlSlug, described alike on pages.create and
// pages.update.
std::vector<McpToolOption> mcpPageMetadataArguments();

// pages.list

std::vector<McpToolOption> mcpPagesListOptions();
McpToolHandler mcpPagesList(State& state, McpStores& stores);

// pages.create

struct McpPageCreate {
  int64_t type = 0;
  bool isHomePage = false;
  // Page texts as mcpPageTextValue returns them; absent when not given.
  std::optional<Json> name, title, description, keywords, urlSlug;
};

// The type argument: a whole number from 0 to 3.
Result<int64_t> mcpPageTypeArgument(const Json& value);
// The request, or the refusal of an argument.
Result<McpPageCreate> mcpPageCreateFrom(const Json& arguments);
// The data object of a root block of a new page.
Json mcpPageRootBlockData(std::string_view rootBlockType, std::string_view name, int64_t sortOrder, bool flex);
// Creates the page with its root blocks in one transaction and sends the page list, all on the
// website's writer, the refusals included; returns the page as read back. A page made the home
// page must be a regular page.
Result<McpPage> addMcpPage(State& state, const std::string& domain, const McpPageCreate& create);
std::vector<McpToolOption> mcpPagesCreateOptions();
McpToolHandler mcpPagesCreate(State& state, McpStores& stores);

// pages.update

struct McpPageUpdate {
  std::string id;
  std::optional<bool> isHomePage;
  std::optional<Json> name, title, description, keywords, urlSlug;
};

struct McpPageUpdated {
  McpPage page;
  std::vector<std::string> changed;  // the names the call gave, in the order of the result text
};

Result<McpPageUpdate> mcpPageUpdateFrom(const Json& arguments);
// The home-page rule: only a regular page can be made the home page, and the home page cannot be
// told it is not one.
Status mcpPageHomePageRefusal(std::optional<bool> isHomePage, const McpPage& page);
// A page's stored data as an object (empty or null data: an empty object).
Result<Json> mcpPageDataMap(std::string_view data);
Result<Json> mcpPageDataMapOf(SqliteDb& db, const std::string& id);
// "", "a", "a and b", "a, b and c".
std::string mcpPagePropertyList(const std::vector<std::string>& names);
// Writes the change in one transaction on the website's writer, its refusals read there too, and
// sends the page list; a call that names nothing is answered from a read off the writer.
Result<McpPageUpdated> updateMcpPage(State& state, const std::string& domain, const McpPageUpdate& update);
std::vector<McpToolOption> mcpPagesUpdateOptions();
McpToolHandler mcpPagesUpdate(State& state, McpStores& stores);

// pages.delete

// The place of a page: its parent ("" at the top, for NULL and for "0") and its sort order.
struct McpPageTree {
  std::string parentId;
  int64_t sortOrder = 0;
};
using McpPageTrees = std::map<std::string, McpPageTree>;

// Where the pages go when one is deleted: its children take its place, its followers shift.
struct McpPagePlacement {
  std::vector<std::string> children;   // by sortOrder, then id
  std::vector<std::string> followers;  // the same parent, a greater sortOrder; same order
  int64_t shift = 0;                   // number of children - 1
  std::string parentId;                // the parent the children get ("" for the top)
  int64_t sortOrder = 0;               // the deleted page's sort order
};

struct McpPageDeleted {
  McpPage page;                         // as it was before the deletion
  std::vector<std::string> movedUp;     // the children in their new order
  std::optional<McpPage> homePage;      // the new home page, read after the deletion
  int64_t pages = 0;
  int64_t elements = 0;
};

Result<std::string> mcpPageDeleteFrom(const Json& arguments);
Result<McpPageTrees> mcpPageTrees(SqliteDb& db);
McpPagePlacement mcpPagePlace(const McpPageTrees& trees, const std::string& id);
Status mcpPageServiceRefusal(const McpPage& page);
// Deletes the page in one transaction on the website's writer, its refusals read there too, and
// sends the page list. The new home page is read as the page list reads pages.
Result<McpPageDeleted> deleteMcpPage(State& state, const std::string& domain, const std::string& id);
std::vector<McpToolOption> mcpPagesDeleteOptions();
McpToolHandler mcpPagesDelete(State& state, McpStores& stores);

// Arguments that every page tool accepts besides its own.
bool mcpPageCommonArgument(std::string_view name);

}  // namespace tandem
