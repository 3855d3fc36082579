/*
 * Registers the four page tools on an MCP server and answers the listing tool here, while the
 * tools that write are taken from their own option and handler functions. A listing call first
 * resolves its project, then has the page records appended to a JSON text that starts with the
 * domain, and returns that text without building a value from it. The shared argument helpers sit
 * here too, so that tools describe and accept the same arguments alike.
 */
#include "mcp/content/page_tools.hpp"

#include "mcp/content/page_writes.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

// The pages.update argument check lets these names pass beside its own properties; a common
// argument missing here would be refused there as no property of a page.
bool mcpPageCommonArgument(std::string_view name) {
  return name == "loginHashOrSharedLink" || name == "collaboratorName";
}

// The final `false` leaves each argument optional. `urlSlug` is the name a caller uses, while the
// page's data holds it under `alias`.
std::vector<McpToolOption> mcpPageMetadataArguments() {
  return {
      mcpPageTextArgument("title", "The title of the page in the search results, for example \"Contact Us\".", false),
      mcpPageTextArgument("description", "The description of the page in the search results.", false),
      mcpPageTextArgument("keywords", "The keywords of the page for the search engines.", false),
      mcpPageTextArgument("urlSlug",
                          "The part of the URL of the page that can be chosen, for example \"contact-us\" (`alias` in "
                          "the data of the page). It is normalized the way the builder's own alias field normalizes "
                          "it, and another page cannot already have it.",
                          false),
  };
}

std::vector<McpToolOption> mcpPagesListOptions() {
  return {
      mcpDescription(
          "Lists all pages of the project named by `loginHashOrSharedLink`: their IDs, types, the page the website "
          "opens on, and the name and metadata of each. A type of 0 is a regular page, 1 is a popup, 2 is the custom "
          "404 page and 3 is the custom maintenance page; `isHomePage` marks the front page of the website. `name` "
          "is the name of the page in the builder's page list, `title`, `description` and `keywords` are its search "
          "engine metadata, and `urlSlug` is the part of its URL that can be chosen (`alias` in the data of the "
          "page). Every one of them is a string, or, on a multilingual website, an object that maps a language to "
          "that text."),
      mcpHints({.readOnly = true, .idempotent = true}),
  };
}

// The handler keeps references to `state` and `stores`, so both must outlive the server it is
// registered on.
McpToolHandler mcpPagesList(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    // The error is already a tool result, so it goes back unchanged.
    if (!project) return std::move(project.error());
    // The record is written once, from the stored texts, the pages straight after its head.
    std::string head = R"({"domain":)";
    appendJsonString(head, project->domain);
    head += R"(,"pages":)";
    // The head is handed over as an object still open after `"pages":`, and the brace added below
    // closes it once the records are in.
    auto pages = findMcpPageRecordsText(state, project->domain, std::move(head));
    if (!pages) return mcpErrorFromStep("failed listing pages", &pages.error());
    mcpLog("MCP client listed pages: {} ({} pages)", project->domain, pages->count);
    pages->json += '}';
    return mcpStructuredOnlyResultOfText(std::move(pages->json));
  };
}

void mcpRegisterPageTools(McpServer& server, State& state, McpStores& stores) {
  mcpAddTool(server, "pages.list", mcpPagesListOptions(), mcpPagesList(state, stores));
  mcpAddTool(server, "pages.create", mcpPagesCreateOptions(), mcpPagesCreate(state, stores));
  mcpAddTool(server, "pages.delete", mcpPagesDeleteOptions(), mcpPagesDelete(state, stores));
  mcpAddTool(server, "pages.update", mcpPagesUpdateOptions(), mcpPagesUpdate(state, stores));
}

}  // namespace tandem
