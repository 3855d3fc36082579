// URL slugs of pages ("alias" in a page's data): the builder's normalisation, the fitting to the
// website and the check that no other page holds the slug.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/project/page_model.hpp"
#include "mcp/project/page_texts.hpp"

namespace tandem {

// The scheme of a link, in any letter case, anywhere in the text.
const RE2& mcpSlugSchemePattern();
// A run of the characters a URL slug does not keep.
const RE2& mcpSlugSeparatorPattern();

// Every scheme deleted, then every run of separators made one "-"; nothing else changes.
std::string mcpPageUrlSlugNormalize(std::string_view slug);
// The slug fitted to the website (mcpPageTextOnSite), then the string or each text normalised.
Json mcpPageUrlSlugOnSite(const Json& slug, const McpSiteLanguages& site);

// The page that already holds a slug, and in which language ("" for a plain string slug).
struct McpSlugHolder {
  const McpPage* page = nullptr;
  std::string language;
};
// Looks for a page among `pages` (in list order) whose slug equals the fitted slug under
// Unicode simple case folding; an empty slug is never taken. The holder points into `pages`.
McpSlugHolder mcpPageUrlSlugTaken(const std::vector<McpPage>& pages, const Json& slug, const McpSiteLanguages& site);
// The refusal of a slug that `holder` holds.
Error mcpPageUrlSlugRefusal(const Json& slug, const McpSlugHolder& holder);

}  // namespace tandem
