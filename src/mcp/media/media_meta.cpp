#include "mcp/media/media_meta.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/text.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"

namespace tandem {
namespace {

std::string_view jsonTypeName(const Json& v) {
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  return "value";
}

// The tags of a call: trimmed, empty ones and repeats (exact) dropped, first places kept.
Result<std::vector<std::string>> tagsArgument(const Json& arguments) {
  if (!arguments.is_object()) return std::vector<std::string>{};
  auto it = arguments.find("tags");
  if (it == arguments.end()) return std::vector<std::string>{};
  auto values = mcpArgumentValues("tags", *it);
  if (!values) return fail(values.error());
  std::vector<std::string> out;
  std::unordered_set<std::string> kept;  // a long list of tags must not cost its square
  for (const auto& v : *values) {
    std::string tag(trimSpace(v));
    if (tag.empty() || !kept.insert(tag).second) continue;
    out.push_back(std::move(tag));
  }
  return out;
}

std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

}  // namespace

OrderedJson McpMediaMetadata::json() const {
  OrderedJson o = OrderedJson::object();
  if (title) o["title"] = *title;
  if (description) o["description"] = *description;
  if (!tags.empty()) o["tags"] = tags;
  return o;
}

Result<std::optional<Json>> mcpMediaMetaText(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::optional<Json>{};
  auto it = arguments.find(std::string(name));
  if (it == arguments.end() || it->is_null()) return std::optional<Json>{};
  if (it->is_string()) {
    std::string_view text = trimSpace(it->get_ref<const std::string&>());
    if (text.empty()) return std::optional<Json>{};
    return std::optional<Json>(Json(std::string(text)));
  }
  if (it->is_object()) {
    Json texts = Json::object();
    for (const auto& [language, value] : it->items()) {
      if (!value.is_string())
        return failf("argument '{}' must hold a text for every language it names ('{}' is no text)", name, language);
      std::string_view text = trimSpace(value.get_ref<const std::string&>());
      if (!text.empty()) texts[language] = std::string(text);
    }
    if (texts.empty()) return std::optional<Json>{};
    return std::optional<Json>(std::move(texts));
  }
  return failf("argument '{}' must be a text, or an object that maps a language to its text", name);
}

Result<McpMediaMetadata> mcpMediaMetadataFrom(const Json& arguments) {
  McpMediaMetadata m;
  auto title = mcpMediaMetaText(arguments, "title");
  if (!title) return fail(title.error());
  m.title = std::move(*title);
  auto description = mcpMediaMetaText(arguments, "description");
  if (!description) return fail(description.error());
  m.description = std::move(*description);
  auto tags = tagsArgument(arguments);
  if (!tags) return fail(tags.error());
  m.tags = std::move(*tags);
  return m;
}

std::vector<std::string> mcpMediaTags(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = trimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

Result<McpMediaMeta> parseMcpMediaMeta(std::string_view meta) {
  McpMediaMeta out;
  if (meta.empty()) return out;
  auto parsed = parseJson(meta);
  if (!parsed) return fail(wrapf(parsed.error(), "json decode media meta failed"));
  if (parsed->is_null()) return out;
  // A decoder into a map of names would name its Go types here; ours names the JSON type.
  if (!parsed->is_object())
    return fail(wrapf(Error(fmt::format("cannot read a JSON {} as an object of names", jsonTypeName(*parsed))),
                      "json decode media meta failed"));
  if (auto it = parsed->find("title"); it != parsed->end()) out.title = *it;
  if (auto it = parsed->find("description"); it != parsed->end()) out.description = *it;
  if (auto it = parsed->find("tags"); it != parsed->end() && it->is_string())
    out.tags = mcpMediaTags(it->get_ref<const std::string&>());
  return out;
}

Result<std::map<std::string, McpMediaMeta>> queryMcpMediaMeta(SqliteDb& db) {
  auto stmt = db.prepare("SELECT `id`, `meta` FROM `files`");
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  std::map<std::string, McpMediaMeta> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(wrapf(row.error(), "select failed"));
    if (!*row) break;
    auto scanned = sqlScanText(*stmt, 0, "id");
    if (!scanned) return fail(wrapf(scanned.error(), "scan failed"));
    std::string id = std::move(*scanned);
    auto meta = parseMcpMediaMeta(stmt->columnText(1));
    if (!meta) {
      mcpLog("Failed parsing meta of media file '{}': {}", id, meta.error());
      out[id] = McpMediaMeta{};
      continue;
    }
    out[id] = std::move(*meta);
  }
  return out;
}

Result<std::map<std::string, McpMediaMeta>> findMcpMediaMeta(State& state, std::string_view domain) {
  auto db = openMcpProjectDBToRead(state, domain);
  if (!db) return fail(db.error());
  return queryMcpMediaMeta(*db);
}

Status mcpMediaWriteMetadata(State& state, std::string_view domain, const McpMediaTarget& target,
                             const McpMediaMetadata& metadata) {
  if (!metadata.given()) return {};
  // On the website's writer (at once when the caller runs there already), the lookup and the write
  // in one transaction: a row made between them by anyone else cannot fail the insert.
  return mcpProjectWrite(state, domain, [&]() -> Status {
    auto db = openMcpProjectDB(state, domain);
    if (!db) return fail(db.error());
    auto tx = SqliteTransaction::begin(*db);
    if (!tx) return fail(wrapf(tx.error(), "failed reading the metadata of '{}'", target.fileName));
    if (auto merged = mcpMediaWriteMeta(*db, metadata, target.fileName, target.askedName); !merged) return merged;
    if (auto committed = tx->commit(); !committed)
      return fail(wrapf(committed.error(), "failed writing the metadata of '{}'", target.fileName));
    return {};
  });
}

Status mcpMediaWriteMeta(SqliteDb& db, const McpMediaMetadata& metadata, const std::string& fileName,
                         const std::string& askedName) {
  bool exists = false;
  Json merged = Json::object();
  {
    auto stmt = db.query("SELECT `meta` FROM `files` WHERE `id`=?", {fileName});
    if (!stmt) return fail(wrapf(stmt.error(), "failed reading the metadata of '{}'", fileName));
    auto row = stmt->step();
    if (!row) return fail(wrapf(row.error(), "failed reading the metadata of '{}'", fileName));
    exists = *row;
    std::string stored = exists ? stmt->columnText(0) : std::string();
    // A stored text that is no JSON object is started over from nothing.
    if (!stored.empty())
      if (auto parsed = parseJson(stored); parsed && parsed->is_object()) merged = std::move(*parsed);
  }

  if (metadata.title) merged["title"] = *metadata.title;
  if (metadata.description) merged["description"] = *metadata.description;
  if (!metadata.tags.empty()) merged["tags"] = joinTags(metadata.tags);
  std::string text = writeJson(merged);

  Result<int64_t> written =
      exists ? db.exec("UPDATE `files` SET `meta`=? WHERE `id`=?", {text, fileName})
             : db.exec("INSERT INTO `files` (`id`, `name`, `tag`, `meta`) VALUES (?, ?, NULL, ?)",
                       {fileName, askedName, text});
  if (!written) return fail(wrapf(written.error(), "failed writing the metadata of '{}'", fileName));
  return {};
}

}  // namespace tandem
