// Page texts, site languages and URL slugs: fitting, one language out of a text, the slug
// normalisation and its uniqueness under case folding.
#include <gtest/gtest.h>

#include "mcp/project/page_model.hpp"
#include "mcp/project/page_slugs.hpp"
#include "mcp/project/page_texts.hpp"
#include "project_fixture.hpp"

using namespace tandem;

namespace {

Json j(std::string_view text) { return Json::parse(text); }

McpSiteLanguages site(std::vector<std::string> languages, std::string defaultLanguage) {
  return McpSiteLanguages{std::move(languages), std::move(defaultLanguage)};
}

McpPage pageWith(std::string id, Json name, Json slug) {
  McpPage p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.urlSlug = std::move(slug);
  return p;
}

}  // namespace

TEST(McpPageTexts, SiteLanguagesFromSettings) {
  struct Case {
    std::string value;
    std::vector<std::string> languages;
    std::string defaultLanguage;
    std::string error;  // "" when it decodes
  };
  const Case cases[] = {
      {R"({"content":{"languages":[{"code":"en","isDefault":true}],"lastDefLang":"en"}})", {"en"}, "en", ""},
      {R"({"content":{"languages":[{"code":"en"},{"code":"de","isDefault":true}]}})", {"en", "de"}, "de", ""},
      {R"({"content":{"languages":[{"code":"en","isDefault":true},{"code":"de"}],"lastDefLang":"de"}})",
       {"en", "de"},
       "de",
       ""},
      // Empty codes are no languages, and cannot be the default either.
      {R"({"content":{"languages":[{"code":"","isDefault":true},{"code":"fr"}]}})", {"fr"}, "", ""},
      {R"({"content":{"languages":[{"code":"en"}]}})", {"en"}, "", ""},
      // A default language on a one-language website picks a text out of an object.
      {R"({"content":{"languages":[],"lastDefLang":"de"}})", {}, "de", ""},
      {R"({"Content":{"Languages":[{"Code":"it","IsDefault":true}]}})", {"it"}, "it", ""},
      {R"({"content":{"siteName":"Demo"}})", {}, "", ""},
      {"null", {}, "", ""},
      {"", {}, "", "unexpected end of JSON input"},
      {"not json", {}, "", "invalid character"},
      {R"({"content":{"languages":"en"}})", {}, "", "json: cannot unmarshal string into Go struct field"},
      {R"({"content":{"languages":[{"code":5}]}})", {}, "", "json: cannot unmarshal number into Go struct field"},
      {R"({"content":{"languages":[{"code":"en","isDefault":"yes"}]}})", {}, "", "cannot unmarshal string"},
      {R"({"content":{"lastDefLang":1}})", {}, "", "cannot unmarshal number"},
      {R"([1])", {}, "", "json: cannot unmarshal array into Go value"},
  };
  for (const auto& c : cases) {
    auto got = mcpPageSiteLanguagesOf(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(got->languages, c.languages) << c.value;
      EXPECT_EQ(got->defaultLanguage, c.defaultLanguage) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << c.value << ": " << got.error().text();
    }
  }
}

TEST(McpPageTexts, SiteLanguagesOfADatabase) {
  testutil::BuilderFixture builder;
  struct Case {
    std::string sql;
    std::vector<std::string> languages;
    std::string defaultLanguage;
    bool logged;
  };
  const Case cases[] = {
      {"", {"en"}, "en", false},  // the seed's settings
      {"DELETE FROM `options` WHERE `key`='__Site__'", {}, "", false},
      {"UPDATE `options` SET `value`='not json' WHERE `key`='__Site__'", {}, "", true},
      {"UPDATE `options` SET `value`=NULL WHERE `key`='__Site__'", {}, "", true},
      {"DROP TABLE `options`", {}, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string domain = "site" + std::to_string(n++) + ".test";
    auto path = builder.addWebsite(domain, true, c.sql);
    auto db = SqliteDb::open(path);
    ASSERT_TRUE(db);
    testutil::McpLines lines;
    McpSiteLanguages got = mcpPageSiteLanguages(*db);
    EXPECT_EQ(got.languages, c.languages) << c.sql;
    EXPECT_EQ(got.defaultLanguage, c.defaultLanguage) << c.sql;
    auto logged = lines.lines();
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u) << c.sql;
      EXPECT_TRUE(logged[0].starts_with("Failed reading the languages of a website: ")) << logged[0];
    } else {
      EXPECT_TRUE(logged.empty()) << c.sql;
    }
  }
}

TEST(McpPageTexts, TextValueArguments) {
  struct Case {
    std::string value;
    std::string want;  // the JSON returned, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {R"("  Home ")", R"("  Home ")", true},
      {R"("")", R"("")", true},
      {R"({"en":"Home","de":""})", R"({"de":"","en":"Home"})", true},
      {R"({})", "argument 'title' maps no language to a text", false},
      {R"({"de":"Start","en":5})",
       "argument 'title' must map every language to a text, and the text of the language 'en' is a number", false},
      {R"({"en":null})",
       "argument 'title' must map every language to a text, and the text of the language 'en' is null", false},
      {R"({"en":["a"]})",
       "argument 'title' must map every language to a text, and the text of the language 'en' is a list", false},
      {R"({"en":true})",
       "argument 'title' must map every language to a text, and the text of the language 'en' is a boolean", false},
      {R"({"en":{}})",
       "argument 'title' must map every language to a text, and the text of the language 'en' is an object", false},
      {"5", "argument 'title' must be a text, or an object that maps a language to its text", false},
      {"[\"a\"]", "argument 'title' must be a text, or an object that maps a language to its text", false},
  };
  for (const auto& c : cases) {
    auto got = mcpPageTextValue(j(c.value), "title");
    if (c.ok) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(writeJson(*got), c.want);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(McpPageTexts, TextInALanguage) {
  struct Case {
    std::string text;
    std::string language;
    std::string want;
  };
  const Case cases[] = {
      {R"("Home")", "de", "Home"},
      {R"({"en":"Home","de":""})", "de", "Home"},
      {R"({"en":"Home","de":"Start"})", "de", "Start"},
      {R"({"fr":"","en":"Home","de":"Start"})", "", "Start"},
      {R"({"fr":"Accueil","de":5})", "de", "Accueil"},
      {R"({})", "en", ""},
      {"null", "en", ""},
      {"7", "en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpPageTextOf(j(c.text), c.language), c.want) << c.text << " " << c.language;
}

// Every kind of website against both kinds of argument.
TEST(McpPageTexts, TextFittedToTheSite) {
  struct Case {
    McpSiteLanguages site;
    std::string argument;
    std::string want;
  };
  const Case cases[] = {
      {site({}, ""), R"("Home")", R"("Home")"},
      {site({}, ""), R"({"fr":"","de":"Start","en":"Home"})", R"("Start")"},
      {site({}, "en"), R"({"de":"Start","en":"Home"})", R"("Home")"},
      {site({}, ""), R"({"fr":""})", R"("")"},
      {site({"en"}, ""), R"("Home")", R"({"en":"Home"})"},
      {site({"en", "de"}, "de"), R"("Home")", R"({"de":"Home"})"},
      {site({"en", "de"}, ""), R"("Home")", R"({"de":"Home","en":"Home"})"},
      {site({"en", "de"}, "de"), R"({"en":"Home","it":"Casa"})", R"({"en":"Home","it":"Casa"})"},
      {site({"en", "de"}, ""), R"({"en":"Home"})", R"({"en":"Home"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writeJson(mcpPageTextOnSite(j(c.argument), c.site)), c.want) << c.argument << " " << c.site.defaultLanguage;
}

TEST(McpPageTexts, NameRule) {
  const std::string refusal =
      "argument 'name' is required: a page is listed by its name, so the name it has in the language the website is "
      "shown in cannot be empty";
  EXPECT_TRUE(mcpPageNameOnSiteRefusal(j(R"("Home")"), ""));
  EXPECT_TRUE(mcpPageNameOnSiteRefusal(j(R"({"de":"","en":"Home"})"), "de"));
  for (auto bad : {R"("")", R"({"de":"","en":""})", R"({})"}) {
    auto refused = mcpPageNameOnSiteRefusal(j(bad), "de");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().text(), refusal);
  }
}

TEST(McpPageSlugs, Normalize) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"HTTPS://Big Sale: 50% off!", "Big-Sale-50%-off!"},
      {"a - b", "a---b"},
      {"\u00dcber uns.", "\u00dcber-uns-"},
      {"see http://x.org and hTTp://y", "see-x-org-and-y"},
      {"ftp://site", "ftp-//site"},
      {"a\t\n\f\r b", "a-b"},
      {"q?x;y:z&w*v'u\"t^s", "q-x-y-z-w-v-u-t-s"},
      {"(a),(b)", "-a-b-"},
      {"--keep--", "--keep--"},
      {"a\vb", "a\vb"},  // a vertical tab is no separator
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpPageUrlSlugNormalize(c.in), c.want) << c.in;
}

TEST(McpPageSlugs, FittedAndNormalizedOnTheSite) {
  EXPECT_EQ(writeJson(mcpPageUrlSlugOnSite(j(R"("About us")"), site({}, ""))), R"("About-us")");
  EXPECT_EQ(writeJson(mcpPageUrlSlugOnSite(j(R"("About us")"), site({"en", "de"}, "de"))), R"({"de":"About-us"})");
  EXPECT_EQ(writeJson(mcpPageUrlSlugOnSite(j(R"({"en":"a b","de":"http://c"})"), site({"en", "de"}, "en"))),
            R"({"de":"c","en":"a-b"})");
}

TEST(McpPageSlugs, Taken) {
  const std::vector<McpPage> pages = {
      pageWith("p1", j(R"("Home")"), j(R"("home")")),
      pageWith("p2", j(R"({"en":"About","de":"Über"})"), j(R"({"en":"about"})")),
      pageWith("p3", j(R"({"de":"Straße"})"), j(R"({"de":"STRASSE","en":"street"})")),
      pageWith("p4", j(R"("Greek")"), j(R"("ΣΊΣΥΦΟΣ")")),
      pageWith("p5", j(R"("None")"), j("null")),
  };
  struct Case {
    std::string slug;
    McpSiteLanguages site;
    std::string holder;  // "" when free
    std::string language;
  };
  const Case cases[] = {
      {R"("HOME")", site({}, ""), "p1", ""},
      {R"("About")", site({}, "en"), "p2", ""},
      {R"("")", site({}, ""), "", ""},
      {R"("σίσυφος")", site({}, ""), "p4", ""},  // final and medial sigma fold alike
      {R"("homes")", site({}, ""), "", ""},
      // No text for de: the page is compared by its first slug in code order.
      {R"({"de":"About"})", site({"en", "de"}, "en"), "p2", "de"},
      {R"({"de":"straße"})", site({"en", "de"}, "en"), "", ""},  // simple folding keeps ß apart from ss
      {R"({"de":"strasse"})", site({"en", "de"}, "en"), "p3", "de"},
      {R"({"en":"","de":"home"})", site({"en", "de"}, "en"), "p1", "de"},
      // A language the site does not list is not compared.
      {R"({"fr":"home"})", site({"en", "de"}, "en"), "", ""},
  };
  for (const auto& c : cases) {
    McpSlugHolder holder = mcpPageUrlSlugTaken(pages, j(c.slug), c.site);
    EXPECT_EQ(holder.page ? holder.page->id : "", c.holder) << c.slug;
    EXPECT_EQ(holder.language, c.language) << c.slug;
  }
}

TEST(McpPageSlugs, Refusals) {
  McpPage other = pageWith("p2", j(R"({"en":"About","de":"Über"})"), j(R"({"en":"about"})"));
  EXPECT_EQ(mcpPageUrlSlugRefusal(j(R"({"de":"about","en":"x"})"), {&other, "de"}).text(),
            "urlSlug 'about' is already the URL slug of page 'p2' ('Über') in the language 'de': a page is reached by "
            "a URL of its own");
  EXPECT_EQ(mcpPageUrlSlugRefusal(j(R"("About")"), {&other, ""}).text(),
            "urlSlug 'About' is already the URL slug of page 'p2' ('Über'): a page is reached by a URL of its own");  // the shown name
}
