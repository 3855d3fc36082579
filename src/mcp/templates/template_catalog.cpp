#include "mcp/templates/template_catalog.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "mcp/templates/template_files.hpp"

namespace tandem {
namespace {

constexpr std::string_view idError = "templateId must be an id templates.list returned";
constexpr int64_t maxTagFileBytes = 16 << 20;

// The value of one options row as bytes, or none (no row, no table, not a database, NULL).
std::optional<std::string> optionValue(SqliteDb& db, const std::string& key) {
  auto stmt = db.query("SELECT `value` FROM `options` WHERE `key` = ?", {key});
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row || stmt->columnIsNull(0)) return std::nullopt;
  return stmt->columnText(0);
}

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::vector<std::string> tagNamesOf(const std::string& stored, const std::map<std::string, std::string>& names) {
  std::vector<std::string> out;
  auto value = parseJson(stored);
  if (!value) return out;
  if (value->is_string()) {
    value = parseJson(value->get<std::string>());
    if (!value) return out;
  }
  if (!value->is_object()) return out;
  for (const auto& [group, ids] : value->items()) {
    if (!ids.is_array()) continue;
    for (const auto& id : ids) {
      auto it = names.find(id.is_string() ? id.get<std::string>() : std::string());
      if (it != names.end()) out.push_back(it->second);
    }
  }
  return out;
}

// A field of a tag object: a string, or null for "".
bool tagField(const OrderedJson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The vocabulary as the builder stores it; false when the text does not have that form.
bool decodeTags(std::string_view text, std::map<std::string, std::string>& out) {
  auto parsed = parseJsonOrdered(text);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_object()) return false;
  for (auto group = parsed->begin(); group != parsed->end(); ++group) {
    if (group.value().is_null()) continue;
    if (!group.value().is_array()) return false;
    for (const auto& tag : group.value()) {
      std::string id, name;
      if (!tag.is_null()) {
        if (!tag.is_object()) return false;
        bool ok = true;
        Status read = readJsonRecord(tag, "tag",
                                     {{"id", [&](const OrderedJson& v) -> std::optional<std::string> {
                                         if (!tagField(v, id)) ok = false;
                                         return std::nullopt;
                                       }},
                                      {"name", [&](const OrderedJson& v) -> std::optional<std::string> {
                                         if (!tagField(v, name)) ok = false;
                                         return std::nullopt;
                                       }}});
        if (!read || !ok) return false;
      }
      out[id] = group.key() + ":" + name;
    }
  }
  return true;
}

bool isBlank(std::string_view name) { return equalFold(name, "Blank"); }

}  // namespace

std::string mcpTemplatesDir(const std::string& builderPath) { return pathJoin({builderPath, "templates"}); }

Result<std::string> mcpTemplateID(std::string_view text) {
  std::string_view id = trimSpace(text);
  size_t slash = id.find('/');
  if (slash == std::string_view::npos) return fail(Error(std::string(idError)));
  std::string_view category = id.substr(0, slash);
  std::string_view name = id.substr(slash + 1);
  // A NUL would end the path early in every system call; no folder name holds one.
  auto bad = [](std::string_view part) {
    return part.empty() || part == "." || part == ".." ||
           part.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  };
  if (bad(category) || bad(name)) return fail(Error(std::string(idError)));
  return std::string(id);
}

Result<std::map<std::string, std::string>> mcpTemplateTagNames(const std::string& path) {
  std::map<std::string, std::string> names;
  auto text = mcpReadBoundedFile(path, maxTagFileBytes);
  if (!text) {
    if (mcpIsNotExist(text.error())) return names;
    return fail(Error::wrap("failed reading template tags", text.error()));
  }
  if (!decodeTags(*text, names)) names.clear();
  return names;
}

Result<McpTemplateMetaInfo> mcpTemplateMeta(const std::string& dbPath,
                                            const std::map<std::string, std::string>& tagNames) {
  // A "project.db" that is a folder, a pipe or a device cannot be read as a project: it is public
  // and without tags, as an unreadable database file is (and a pipe is never opened, which would
  // wait for a writer).
  if (struct stat st {}; ::stat(dbPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return McpTemplateMetaInfo{};
  // Read-only: listing or checking a template never changes it.
  auto db = SqliteDb::openReadOnly(dbPath);
  if (!db) return fail(Error::wrap("failed opening template", db.error()));
  McpTemplateMetaInfo meta;
  if (auto flag = optionValue(*db, "isPrivate")) {
    std::string_view v = trimQuotes(*flag);
    meta.isPrivate = v == "1" || v == "true";
  }
  if (auto tags = optionValue(*db, "tags")) meta.tags = tagNamesOf(*tags, tagNames);
  return meta;
}

Result<std::vector<McpTemplateInfo>> mcpTemplateCatalog(const std::string& builderPath) {
  if (builderPath.empty()) return failf("this installation has no templates directory");
  std::string root = mcpTemplatesDir(builderPath);
  auto tagNames = mcpTemplateTagNames(pathJoin({root, "tags.json"}));
  if (!tagNames) return fail(tagNames.error());
  auto categories = mcpListDir(root);
  if (!categories) return fail(Error::wrap("failed reading templates", categories.error()));
  std::vector<McpTemplateInfo> out;
  for (const auto& category : *categories) {
    if (!category.isDir() || category.name.starts_with(".")) continue;
    std::string categoryDir = root + "/" + category.name;
    auto templates = mcpListDir(categoryDir);
    if (!templates) return fail(Error::wrap("failed reading templates", templates.error()));
    for (const auto& entry : *templates) {
      if (!entry.isDir() || isBlank(entry.name)) continue;
      std::string dbPath = categoryDir + "/" + entry.name + "/project.db";
      struct stat st {};
      if (::stat(dbPath.c_str(), &st) != 0) continue;
      auto meta = mcpTemplateMeta(dbPath, *tagNames);
      if (!meta) return fail(meta.error());
      if (meta->isPrivate) continue;
      out.push_back({category.name + "/" + entry.name, entry.name, category.name, std::move(meta->tags)});
    }
  }
  return out;
}

OrderedJson mcpTemplateListJson(const std::vector<McpTemplateInfo>& templates) {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : templates) {
    OrderedJson o = OrderedJson::object();
    o["id"] = t.id;
    o["name"] = t.name;
    o["category"] = t.category;
    o["tags"] = OrderedJson::array();
    for (const auto& tag : t.tags) o["tags"].push_back(tag);
    list.push_back(std::move(o));
  }
  OrderedJson result = OrderedJson::object();
  result["templates"] = std::move(list);
  return result;
}

}  // namespace tandem
