// Page texts (name, title, description, keywords, URL slug): the site's languages, the reading of
// a text argument, one language out of a text, and the fitting of a text to the website.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"

namespace tandem {

struct McpPage;

// The languages of "__Site__": the non-empty codes in stored order and the default language.
// A website with at least one code is multilingual.
struct McpSiteLanguages {
  std::vector<std::string> languages;
  std::string defaultLanguage;
  bool multilingual() const { return !languages.empty(); }
};

// The languages of the website. No "__Site__" row gives a one-language website silently; a row
// that cannot be read or decoded is logged ("Failed reading the languages of a website: ...")
// and gives a one-language website without a default language.
McpSiteLanguages mcpPageSiteLanguages(SqliteDb& db);
// The same from a "__Site__" value (for callers that already hold it).
Result<McpSiteLanguages> mcpPageSiteLanguagesOf(std::string_view value);

// A page text argument: a string unchanged, or an object that maps at least one language, each
// to a string (returned as a new object). Refusals name the argument.
Result<Json> mcpPageTextValue(const Json& value, std::string_view name);

// One plain string of a page text: a string itself; else the object's text in the language when
// not empty, else the first non-empty text in ascending order of codes, else "".
std::string mcpPageTextOf(const Json& text, std::string_view language);

// The page's name as messages and log lines show it.
std::string mcpPageShownName(const McpPage& page);

// The text argument fitted to the website: a plain string on a one-language website; on a
// multilingual one an object, a string going to the default language (or to every language
// when there is none).
Json mcpPageTextOnSite(const Json& text, const McpSiteLanguages& site);

// Refuses a fitted name whose text in the default language is empty.
Status mcpPageNameOnSiteRefusal(const Json& fittedName, std::string_view defaultLanguage);

}  // namespace tandem
