#include "mcp/project/page_texts.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/page_model.hpp"

namespace tandem {
namespace {

constexpr std::string_view siteKey = "__Site__";
constexpr std::string_view settingsType = "mcpSiteSettings";

// The word a decoder uses for the kind of a JSON value it cannot store.
std::string_view decodedKindWord(const OrderedJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

Error fieldTypeError(const OrderedJson& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", decodedKindWord(v),
                           settingsType, field, type),
               ErrorKind::json);
}

// The member a record decoder would store in the field: the last key that matches the name
// without regard to letter case.
const OrderedJson* member(const OrderedJson& object, std::string_view name) {
  const OrderedJson* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (equalFold(it.key(), name)) found = &it.value();
  return found;
}

// Reads a string field; null leaves it as it is.
Status readText(const OrderedJson& object, std::string_view name, std::string_view path, std::string& out) {
  const OrderedJson* v = member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(fieldTypeError(*v, path, "string"));
  out = v->get<std::string>();
  return {};
}

Status readLanguages(const OrderedJson& list, McpSiteLanguages& out, std::string& firstDefault) {
  for (const auto& entry : list) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) return fail(fieldTypeError(entry, "content.languages", "main.mcpSiteLanguage"));
    std::string code;
    if (auto ok = readText(entry, "code", "content.languages.code", code); !ok) return ok;
    bool isDefault = false;
    if (const OrderedJson* d = member(entry, "isDefault"); d && !d->is_null()) {
      if (!d->is_boolean()) return fail(fieldTypeError(*d, "content.languages.isDefault", "bool"));
      isDefault = d->get<bool>();
    }
    if (code.empty()) continue;
    if (isDefault && firstDefault.empty()) firstDefault = code;
    out.languages.push_back(std::move(code));
  }
  return {};
}

std::string_view textKindWords(const Json& v) {
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_null()) return "null";
  if (v.is_array()) return "a list";
  return "an object";
}

}  // namespace

Result<McpSiteLanguages> mcpPageSiteLanguagesOf(std::string_view value) {
  auto parsed = parseJsonOrdered(value);
  if (!parsed) return fail(parsed.error());
  McpSiteLanguages out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object())
    return fail(Error(fmt::format("json: cannot unmarshal {} into Go value of type main.{}", decodedKindWord(*parsed),
                                  settingsType),
                      ErrorKind::json));
  const OrderedJson* content = member(*parsed, "content");
  if (!content || content->is_null()) return out;
  if (!content->is_object()) return fail(fieldTypeError(*content, "content", "main.mcpSiteContent"));
  std::string firstDefault;
  if (const OrderedJson* list = member(*content, "languages"); list && !list->is_null()) {
    if (!list->is_array()) return fail(fieldTypeError(*list, "content.languages", "[]main.mcpSiteLanguage"));
    if (auto ok = readLanguages(*list, out, firstDefault); !ok) return fail(ok.error());
  }
  std::string last;
  if (auto ok = readText(*content, "lastDefLang", "content.lastDefLang", last); !ok) return fail(ok.error());
  out.defaultLanguage = last.empty() ? firstDefault : last;
  return out;
}

McpSiteLanguages mcpPageSiteLanguages(SqliteDb& db) {
  auto failed = [](const Error& e) {
    mcpLog("Failed reading the languages of a website: {}", e);
    return McpSiteLanguages{};
  };
  auto stmt = db.query("SELECT `value` FROM `options` WHERE `key`=?", {std::string(siteKey)});
  if (!stmt) return failed(stmt.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  if (!*row) return {};
  auto site = mcpPageSiteLanguagesOf(stmt->columnText(0));
  if (!site) return failed(site.error());
  return std::move(*site);
}

Result<Json> mcpPageTextValue(const Json& value, std::string_view name) {
  if (value.is_string()) return value;
  if (!value.is_object()) return failf("argument '{}' must be a text, or an object that maps a language to its text", name);
  if (value.empty()) return failf("argument '{}' maps no language to a text", name);
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string())
      return failf("argument '{}' must map every language to a text, and the text of the language '{}' is {}", name,
                   it.key(), textKindWords(*it));
    out[it.key()] = *it;
  }
  return out;
}

std::string mcpPageTextOf(const Json& text, std::string_view language) {
  if (text.is_string()) return text.get<std::string>();
  if (!text.is_object()) return {};
  auto own = text.find(std::string(language));
  if (own != text.end() && own->is_string() && !own->get_ref<const std::string&>().empty())
    return own->get<std::string>();
  // Object keys are kept in ascending byte order.
  for (auto it = text.begin(); it != text.end(); ++it)
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return {};
}

std::string mcpPageShownName(const McpPage& page) { return mcpPageTextOf(page.name, ""); }

Json mcpPageTextOnSite(const Json& text, const McpSiteLanguages& site) {
  if (!site.multilingual()) return text.is_string() ? text : Json(mcpPageTextOf(text, site.defaultLanguage));
  if (!text.is_string()) return text;
  Json out = Json::object();
  if (!site.defaultLanguage.empty()) {
    out[site.defaultLanguage] = text;
  } else {
    for (const auto& language : site.languages) out[language] = text;
  }
  return out;
}

Status mcpPageNameOnSiteRefusal(const Json& fittedName, std::string_view defaultLanguage) {
  if (mcpPageTextOf(fittedName, defaultLanguage).empty())
    return failf("argument '{}' is required: a page is listed by its name, so the name it has in the language the "
                 "website is shown in cannot be empty",
                 "name");
  return {};
}

}  // namespace tandem
