#include "mcp/templates/template_drafts.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "mcp/templates/template_files.hpp"

namespace tandem {
namespace {

constexpr std::string_view draftError = "failed storing the template draft";
// Draft files hold the texts of one template; anything larger was not written by us.
constexpr int64_t maxDraftFileBytes = 64 << 20;

Error draftFailure(Error cause) { return Error::wrap(std::string(draftError), std::move(cause)); }
Error removeFailure(Error cause) { return Error::wrap("failed removing the template draft", std::move(cause)); }

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(Error::fromErrno(errno, "readlink /proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return fail(Error::fromErrno(ENAMETOOLONG, "readlink /proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  // The kernel marks a running file that was replaced (as a self-update does) this way.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.ends_with(deleted)) buf.resize(buf.size() - deleted.size());
  return buf;
}

Json mapJson(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// A member of the draft file: an object of strings (a null value as ""), or null for none.
std::optional<std::string> readStringMap(const OrderedJson& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return "map[string]string";
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      out[it.key()];
      continue;
    }
    if (!it.value().is_string()) return "string";
    out[it.key()] = it.value().get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> mcpTemplateDraftDir() {
  auto exe = executablePath();
  if (!exe) return fail(draftFailure(exe.error()));
  return pathJoin({pathDir(*exe), "template-drafts"});
}

Result<std::string> mcpTemplateDraftPath(const std::string& dir, const std::string& domain) {
  if (domain.empty() || domain == "." || domain == ".." ||
      domain.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return fail(Error(std::string(draftError)));
  return dir + "/" + domain + ".json";
}

Result<McpTemplateDraftStaged> mcpTemplateDraftStage(const std::string& dir, const std::string& domain,
                                                     const McpTemplateDraft& draft) {
  auto path = mcpTemplateDraftPath(dir, domain);
  if (!path) return fail(path.error());
  if (auto made = makeDirs(dir, 0755); !made) return fail(draftFailure(made.error()));
  std::string bytes = "{\"texts\":" + writeJson(mapJson(draft.texts)) +
                      ",\"pictures\":" + writeJson(mapJson(draft.pictures)) + "}";
  McpTemplateDraftStaged staged{*path + ".tmp", *path};
  auto created = mcpCreateExclusive(staged.temp, 0644);
  if (!created) return fail(draftFailure(created.error()));
  UniqueFd fd(*created);
  if (auto w = writeAll(fd.get(), bytes, staged.temp); !w) return fail(draftFailure(w.error()));
  if (::close(fd.release()) != 0) return fail(draftFailure(Error::fromErrno(errno, "close " + staged.temp)));
  return staged;
}

Status mcpTemplateDraftCommit(const McpTemplateDraftStaged& staged) {
  if (::rename(staged.temp.c_str(), staged.path.c_str()) != 0) {
    int err = errno;
    ::unlink(staged.temp.c_str());
    return fail(draftFailure(Error::fromErrno(err, fmt::format("rename {} {}", staged.temp, staged.path))));
  }
  return {};
}

Status mcpTemplateDraftSave(const std::string& dir, const std::string& domain, const McpTemplateDraft& draft) {
  auto staged = mcpTemplateDraftStage(dir, domain, draft);
  if (!staged) return fail(staged.error());
  return mcpTemplateDraftCommit(*staged);
}

Result<McpTemplateDraft> mcpTemplateDraftDecode(std::string_view text) {
  auto parsed = parseJsonOrdered(text);
  if (!parsed) return fail(parsed.error());
  // A JSON null decodes as a record with nothing in it, as a missing or null member does.
  if (parsed->is_null()) return McpTemplateDraft{};
  if (!parsed->is_object()) return failf("json: cannot unmarshal into a draft file");
  McpTemplateDraft draft;
  Status read = readJsonRecord(*parsed, "mcpTemplateDraftFile",
                               {{"Texts", [&](const OrderedJson& v) { return readStringMap(v, draft.texts); }},
                                {"Pictures", [&](const OrderedJson& v) { return readStringMap(v, draft.pictures); }}});
  if (!read) return fail(read.error());
  return draft;
}

McpTemplateDraftStore::McpTemplateDraftStore(std::function<Result<std::string>()> dir) : dir_(std::move(dir)) {}

bool McpTemplateDraftStore::holds(const std::string& domain) const {
  std::scoped_lock l(lock_);
  return drafts_.contains(domain);
}

Status McpTemplateDraftStore::put(const std::string& domain, McpTemplateDraft draft) {
  Status saved = save(domain, draft);
  keep(domain, std::move(draft));
  return saved;
}

Status McpTemplateDraftStore::save(const std::string& domain, const McpTemplateDraft& draft) {
  auto dir = dir_();
  if (!dir) return fail(dir.error());
  return mcpTemplateDraftSave(*dir, domain, draft);
}

Result<McpTemplateDraftStaged> McpTemplateDraftStore::stage(const std::string& domain,
                                                            const McpTemplateDraft& draft) const {
  auto dir = dir_();
  if (!dir) return fail(dir.error());
  return mcpTemplateDraftStage(*dir, domain, draft);
}

void McpTemplateDraftStore::keep(const std::string& domain, McpTemplateDraft draft) {
  auto stored = std::make_shared<const McpTemplateDraft>(std::move(draft));
  std::scoped_lock l(lock_);
  drafts_[domain] = std::move(stored);
}

std::shared_ptr<const McpTemplateDraft> McpTemplateDraftStore::get(const std::string& domain) const {
  std::scoped_lock l(lock_);
  auto it = drafts_.find(domain);
  return it == drafts_.end() ? nullptr : it->second;
}

Status McpTemplateDraftStore::removeFile(const std::string& domain) {
  auto dir = dir_();
  if (!dir) return fail(removeFailure(dir.error().cause() ? *dir.error().cause() : dir.error()));
  auto path = mcpTemplateDraftPath(*dir, domain);
  if (!path) return {};  // such a domain never has a file
  // ENOTDIR: a part of the path is no folder, so no file is there either.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return fail(removeFailure(Error::fromErrno(errno, "remove " + *path)));
  return {};
}

Status McpTemplateDraftStore::drop(const std::string& domain) {
  if (auto removed = removeFile(domain); !removed) return removed;
  std::scoped_lock l(lock_);
  drafts_.erase(domain);
  return {};
}

Status McpTemplateDraftStore::load() {
  auto dir = dir_();
  if (!dir) return fail(dir.error());
  auto entries = mcpListDir(*dir);
  if (!entries) {
    if (mcpIsNotExist(entries.error())) return {};
    return fail(entries.error());
  }
  constexpr std::string_view suffix = ".json";
  for (const auto& entry : *entries) {
    if (entry.isDir()) continue;
    std::string path = *dir + "/" + entry.name;
    // Nothing is saved yet at start: a temporary file is what a killed save left.
    if (entry.name.ends_with(".json.tmp")) {
      ::unlink(path.c_str());
      continue;
    }
    if (!entry.name.ends_with(suffix)) continue;
    // A link is read as the file it names; a pipe or device is refused without waiting on it.
    auto bytes = mcpReadBoundedFile(path, maxDraftFileBytes);
    if (!bytes) {
      errorLogger().printf("skipped unreadable template draft: {}\n", bytes.error());
      continue;
    }
    auto draft = mcpTemplateDraftDecode(*bytes);
    if (!draft) continue;
    keep(entry.name.substr(0, entry.name.size() - suffix.size()), std::move(*draft));
  }
  return {};
}

}  // namespace tandem
