#include "mcp/templates/template_install.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/templates/template_backup.hpp"
#include "mcp/templates/template_catalog.hpp"
#include "mcp/templates/template_drafts.hpp"
#include "mcp/templates/template_files.hpp"
#include "server/data_layout.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

constexpr std::string_view idError = "templateId must be an id templates.list returned";
constexpr std::string_view contentError = "this website already has content: edit it with elements.update and pages.update";
constexpr std::array<std::string_view, 3> companions = {"-journal", "-wal", "-shm"};

Result<bool> countsEmpty(SqliteDb& db) {
  auto stmt = db.query(
      "SELECT COUNT(*) FROM `elements` WHERE `class` != 'LayoutElement' OR `rootBlockType` IS NULL OR "
      "`rootBlockType` NOT IN ('header', 'body', 'footer')",
      {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(Error::wrap("select failed", row.error()));
  if (!*row) return fail(Error::wrap("select failed", Error::noRows()));
  return stmt->columnInt64(0) == 0;
}

// Whether the file is there with content; a missing file is not.
Result<bool> hasContentFile(const std::string& dbPath) {
  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(Error::fromErrno(errno, "stat " + dbPath));
  }
  return st.st_size != 0;
}

// A folder itself, not a link to one.
bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes a staged copy on every way out but the one that moved it into place.
class StagedFile {
 public:
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  ~StagedFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// The install from the empty test on, on the website's writer.
Result<McpTemplateDefaults> installOnWriter(State& state, const std::string& domain, const std::string& templateDir,
                                            const std::string& templateDb, int64_t stampNanos,
                                            McpTemplateDraftStore* drafts) {
  std::string dbPath = getDBPath(domain, state.dataPath);
  if (isFallbackDataPath(dbPath))
    return fail(wrapf(Error("the website has no data folder"), "failed copying the template"));
  std::string siteDir = pathDir(pathDir(dbPath));
  std::string gallery = pathJoin({siteDir, "gallery"});

  // The replaced database is held with a write transaction from the empty test to the move of
  // the new file: no other program's writer slips content in after the test, the backup is one
  // consistent snapshot, and no hot journal of the old file is left to roll back into the new
  // one.
  std::optional<SqliteDb> held;
  std::optional<SqliteTransaction> hold;
  auto empty = mcpTemplateSiteIsEmpty(dbPath);
  if (!empty) return fail(empty.error());
  if (!*empty) return fail(Error(std::string(contentError)));
  auto present = hasContentFile(dbPath);
  if (!present) return fail(present.error());
  if (*present) {
    auto db = SqliteDb::open(dbPath);
    if (!db) return fail(Error::wrap("failed opening project", db.error()));
    held.emplace(std::move(*db));
    auto tx = SqliteTransaction::begin(*held);
    if (!tx) return fail(Error::wrap("failed saving a backup", tx.error()));
    hold.emplace(std::move(*tx));
    auto stillEmpty = countsEmpty(*held);
    if (!stillEmpty) return fail(stillEmpty.error());
    if (!*stillEmpty) return fail(Error(std::string(contentError)));
  }

  // The template is copied beside the project first and read from there as a project: what is
  // installed is what was read, and a template that is no project is refused before the backup.
  mcpTemplateSweep(pathDir(dbPath), mcpTemplateIsTempName);
  auto stagedPath = mcpTemplateStageCopy(templateDb, dbPath);
  if (!stagedPath) return fail(Error::wrap("failed copying the template", stagedPath.error()));
  StagedFile staged(*stagedPath);
  auto defaults = mcpTemplateRead(staged.path());
  if (!defaults) return fail(defaults.error());

  // The draft file is written before anything of the website changes, and moved into place
  // right before the project: a draft that cannot be stored changes nothing, a restart never
  // shows the untouched template, and a killed install leaves only a temporary draft file, which
  // the next start removes.
  McpTemplateDraft draft{defaults->texts, defaults->pictureFiles};
  std::optional<StagedFile> draftTemp;
  std::optional<McpTemplateDraftStaged> draftFile;
  if (drafts) {
    auto written = drafts->stage(domain, draft);
    if (!written) return fail(written.error());
    draftFile = *written;
    draftTemp.emplace(written->temp);
  }

  if (auto saved = mcpTemplateBackup(state, domain, siteDir, dbPath, stampNanos); !saved)
    return fail(Error::wrap("failed saving a backup", saved.error()));
  if (auto copied = mcpTemplateCopyDir(templateDir + "/gallery", gallery); !copied) {
    mcpTemplateGiveCopiedSite(state, "", gallery);
    return fail(Error::wrap("failed copying the gallery", copied.error()));
  }
  std::shared_ptr<const McpTemplateDraft> earlier;
  if (drafts) {
    earlier = drafts->get(domain);
    draftTemp->release();
    if (auto committed = mcpTemplateDraftCommit(*draftFile); !committed) {
      mcpTemplateGiveCopiedSite(state, "", gallery);
      return fail(committed.error());
    }
  }
  if (::rename(staged.path().c_str(), dbPath.c_str()) != 0) {
    Error moved = Error::fromErrno(errno, fmt::format("rename {} {}", staged.path(), dbPath));
    // The old project stays, and so does the draft file that went with it.
    if (drafts) (void)(earlier ? drafts->save(domain, *earlier) : drafts->removeFile(domain));
    mcpTemplateGiveCopiedSite(state, "", gallery);
    return fail(Error::wrap("failed copying the template", std::move(moved)));
  }
  staged.release();
  if (drafts) drafts->keep(domain, std::move(draft));
  // The hold ends on the old file, which is no longer linked in.
  hold.reset();
  held.reset();
  mcpTemplateGiveCopiedSite(state, dbPath, gallery);
  return std::move(*defaults);
}

}  // namespace

Result<bool> mcpTemplateSiteIsEmpty(const std::string& dbPath) {
  auto present = hasContentFile(dbPath);
  if (!present) return fail(present.error());
  if (!*present) return true;
  auto db = SqliteDb::open(dbPath);
  if (!db) return fail(Error::wrap("failed opening project", db.error()));
  return countsEmpty(*db);
}

Status mcpTemplateCopyDir(const std::string& from, const std::string& to) {
  // A folder that is a link is passed over like a linked file: what it points to may lie
  // anywhere on the machine.
  if (struct stat st {}; ::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
  auto entries = mcpListDir(from);
  if (!entries) {
    if (mcpIsNotExist(entries.error())) return {};
    return fail(entries.error());
  }
  if (auto made = makeDirs(to, 0755); !made) return made;
  mcpTemplateSweep(to, mcpTemplateIsTempName);
  for (const auto& entry : *entries) {
    // Plain files only: a planted link is neither copied nor followed.
    if (!entry.isRegular()) continue;
    if (auto copied = mcpTemplateCopyFile(from + "/" + entry.name, to + "/" + entry.name); !copied) return copied;
  }
  return {};
}

void mcpTemplateGiveCopiedSite(State& state, const std::string& dbPath, const std::string& galleryDir) {
  if (!dbPath.empty()) {
    mcpTemplateGiveToBuilder(dbPath, state.serviceUser, state.serviceGroup);
    for (auto suffix : companions) {
      std::string companion = dbPath + std::string(suffix);
      struct stat st {};
      if (::lstat(companion.c_str(), &st) == 0) mcpTemplateGiveToBuilder(companion, state.serviceUser, state.serviceGroup);
    }
  }
  if (!galleryDir.empty() && isRealDir(galleryDir))
    mcpTemplateGiveToBuilder(galleryDir, state.serviceUser, state.serviceGroup);
}

Result<McpTemplateDefaults> mcpTemplateInstall(State& state, const std::string& domain, const std::string& templateId,
                                               int64_t stampNanos, McpTemplateDraftStore* drafts) {
  auto id = mcpTemplateID(templateId);
  if (!id) return fail(id.error());
  size_t slash = id->find('/');
  std::string category = id->substr(0, slash);
  std::string name = id->substr(slash + 1);
  if (equalFold(name, "Blank")) return fail(Error(std::string(idError)));
  std::string categoryDir = mcpTemplatesDir(state.builderPath) + "/" + category;
  std::string templateDir = categoryDir + "/" + name;
  std::string templateDb = templateDir + "/project.db";
  // Only what the catalogue lists: its walk passes over folders that are links.
  struct stat st {};
  if (state.builderPath.empty() || !isRealDir(categoryDir) || !isRealDir(templateDir) ||
      ::stat(templateDb.c_str(), &st) != 0)
    return failf("template {} was not found", *id);
  // The database is copied without following a link; one that is a link fails here, before its
  // flags are read and before the backup and the gallery change anything.
  if (::lstat(templateDb.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    if (auto source = openRegularNoFollow(templateDb); !source)
      return fail(Error::wrap("failed copying the template", source.error()));
  auto meta = mcpTemplateMeta(templateDb, {});
  if (!meta) return fail(meta.error());
  if (meta->isPrivate) return fail(Error(std::string(idError)));

  // What follows reads and replaces the website's files: on its writer, so no builder edit or
  // tool write meets a half-installed project.
  return mcpProjectWrite(state, domain, [&]() -> Result<McpTemplateDefaults> {
    return installOnWriter(state, domain, templateDir, templateDb, stampNanos, drafts);
  });
}

}  // namespace tandem
