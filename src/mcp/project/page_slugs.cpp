#include "mcp/project/page_slugs.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tandem {
namespace {

// Compiled once, at program initialisation.
const RE2 schemePattern("(?i)https?://");
const RE2 separatorPattern("[.,()\\s?;:&*'\"^]+");

}  // namespace

const RE2& mcpSlugSchemePattern() { return schemePattern; }
const RE2& mcpSlugSeparatorPattern() { return separatorPattern; }

std::string mcpPageUrlSlugNormalize(std::string_view slug) {
  std::string out(slug);
  RE2::GlobalReplace(&out, schemePattern, "");
  RE2::GlobalReplace(&out, separatorPattern, "-");
  return out;
}

Json mcpPageUrlSlugOnSite(const Json& slug, const McpSiteLanguages& site) {
  Json fitted = mcpPageTextOnSite(slug, site);
  if (fitted.is_string()) return mcpPageUrlSlugNormalize(fitted.get_ref<const std::string&>());
  if (fitted.is_object())
    for (auto& text : fitted)
      if (text.is_string()) text = mcpPageUrlSlugNormalize(text.get_ref<const std::string&>());
  return fitted;
}

McpSlugHolder mcpPageUrlSlugTaken(const std::vector<McpPage>& pages, const Json& slug, const McpSiteLanguages& site) {
  if (slug.is_string()) {
    const std::string& wanted = slug.get_ref<const std::string&>();
    if (wanted.empty()) return {};
    for (const auto& page : pages) {
      std::string alias = mcpPageTextOf(page.urlSlug, site.defaultLanguage);
      if (!alias.empty() && equalFold(alias, wanted)) return {&page, ""};
    }
    return {};
  }
  if (!slug.is_object()) return {};
  // Only the languages of the website are compared, in their order.
  for (const auto& language : site.languages) {
    auto text = slug.find(language);
    if (text == slug.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
    for (const auto& page : pages) {
      std::string alias = mcpPageTextOf(page.urlSlug, language);
      if (!alias.empty() && equalFold(alias, text->get_ref<const std::string&>())) return {&page, language};
    }
  }
  return {};
}

Error mcpPageUrlSlugRefusal(const Json& slug, const McpSlugHolder& holder) {
  if (!holder.language.empty())
    return Error(fmt::format("urlSlug '{}' is already the URL slug of page '{}' ('{}') in the language '{}': a page is "
                             "reached by a URL of its own",
                             mcpPageTextOf(slug, holder.language), holder.page->id,
                             mcpPageTextOf(holder.page->name, holder.language), holder.language));
  return Error(fmt::format("urlSlug '{}' is already the URL slug of page '{}' ('{}'): a page is reached by a URL of "
                           "its own",
                           mcpPageTextOf(slug, ""), holder.page->id, mcpPageShownName(*holder.page)));
}

}  // namespace tandem
