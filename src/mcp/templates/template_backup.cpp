#include "mcp/templates/template_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>

#include <cerrno>
#include <optional>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "mcp/templates/template_files.hpp"
#include "server/data_layout.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

constexpr int64_t maxBuilderConfigBytes = 16 << 20;

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Status deflateInto(int in, int out, const std::string& source, const std::string& temp) {
  z_stream z{};
  // 31: a gzip wrapper; the header has no name and a zero time.
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return failf("gzip: cannot start");
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&z, &header);
  std::vector<unsigned char> inBuf(1 << 16), outBuf(1 << 16);
  Status result;
  bool done = false;
  while (!done && result) {
    ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno(errno, "read " + source));
      break;
    }
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = inBuf.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        result = failf("gzip: stream error");
        break;
      }
      size_t have = outBuf.size() - z.avail_out;
      if (auto w = writeAll(out, std::string_view(reinterpret_cast<char*>(outBuf.data()), have), temp); !w) {
        result = w;
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0 && result);
  }
  deflateEnd(&z);
  return result;
}

// The temporary files of a backup: "<stamp>.db.gz.tmp" and "<stamp>_data.json.tmp".
bool isBackupTemp(std::string_view name) {
  for (std::string_view suffix : {".db.gz.tmp", "_data.json.tmp"}) {
    if (!name.ends_with(suffix)) continue;
    std::string_view stamp = name.substr(0, name.size() - suffix.size());
    return !stamp.empty() && stamp.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

}  // namespace

std::string mcpBuilderAutoBackupsPath(const std::string& builderPath) {
  auto text = mcpReadBoundedFile(pathJoin({builderPath, "config.json"}), maxBuilderConfigBytes);
  if (!text) return "";
  std::string value;
  if (!readJsonRecord(*text, "mcpBuilderConfig", {jsonField("AutoBackupsPath", value)})) return "";
  std::string path(trimSpace(value));
  if (path.empty()) return "";
  if (!path.starts_with("/")) path = pathJoin({builderPath, path});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return path;
}

std::string mcpTemplateOption(const std::string& dbPath, const std::string& name) {
  auto db = SqliteDb::openReadOnly(dbPath);
  if (!db) return "";
  auto stmt = db->query("SELECT `value` FROM `options` WHERE `key` = ?", {name});
  if (!stmt) return "";
  auto row = stmt->step();
  if (!row || !*row || stmt->columnIsNull(0)) return "";
  std::string value = stmt->columnText(0);
  if (auto decoded = parseJson(value); decoded && decoded->is_string()) return decoded->get<std::string>();
  std::string_view v = value;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

Status mcpTemplateGzip(const std::string& source, const std::string& target) {
  auto in = openRegularNoFollow(source);
  if (!in) return fail(in.error());
  std::string temp = target + ".tmp";
  auto created = mcpCreateExclusive(temp, 0644);
  if (!created) return fail(created.error());
  UniqueFd out(*created);
  Status compressed = deflateInto(in->fd.get(), out.get(), source, temp);
  Status closed;
  if (::close(out.release()) != 0) closed = fail(Error::fromErrno(errno, "close " + temp));
  if (!compressed || !closed) {
    ::unlink(temp.c_str());
    return !compressed ? compressed : closed;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(Error::fromErrno(errno, fmt::format("rename {} {}", temp, target)));
  return {};
}

std::string mcpTemplateBackupCopyName(const std::string& filename, int64_t mtime, int64_t size) {
  return fmt::format("_t{}_s{}_n{}", mtime, size, md5Hex(filename));
}

Result<std::vector<McpTemplateBackupGalleryItem>> mcpTemplateBackupGallery(const std::string& siteDir,
                                                                           const std::string& backupGallery) {
  std::vector<McpTemplateBackupGalleryItem> items;
  std::string gallery = pathJoin({siteDir, "gallery"});
  auto entries = mcpListDir(gallery);
  if (!entries) {
    if (mcpIsNotExist(entries.error())) return items;
    return fail(entries.error());
  }
  if (auto made = makeDirs(backupGallery, 0755); !made) return fail(made.error());
  mcpTemplateSweep(backupGallery, mcpTemplateIsTempName);
  for (const auto& entry : *entries) {
    // Plain files only: thumbnails are a folder, and a link is neither copied nor followed.
    if (!entry.isRegular()) continue;
    std::string from = gallery + "/" + entry.name;
    int64_t size = entry.st.st_size;
    // Earlier backups point at their copies by name: a copy is never written over with other
    // bytes. A picture changed without a new time or size is recorded a second later instead,
    // under a name of its own.
    int64_t mtime = entry.st.st_mtim.tv_sec;
    for (;; ++mtime) {
      std::string to = backupGallery + "/" + mcpTemplateBackupCopyName(entry.name, mtime, size);
      struct stat st {};
      if (::lstat(to.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(Error::fromErrno(errno, "lstat " + to));
        if (auto copied = mcpTemplateCopyFile(from, to); !copied) return fail(copied.error());
        break;
      }
      auto same = mcpTemplateSameBytes(from, to);
      if (!same) return fail(same.error());
      if (*same) break;
    }
    items.push_back({entry.name, mtime, size});
  }
  return items;
}

std::string mcpTemplateBackupDir(State& state, const std::string& domain, const std::string& siteDir) {
  std::string automatic = mcpBuilderAutoBackupsPath(state.builderPath);
  if (!automatic.empty()) return getShardPath(domain, {automatic}, "backups");
  return pathJoin({siteDir, "backups"});
}

Status mcpTemplateBackup(State& state, const std::string& domain, const std::string& siteDir,
                         const std::string& dbPath, int64_t stampNanos) {
  struct stat st {};
  if (::stat(dbPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno, "stat " + dbPath));
  }
  if (st.st_size == 0) return {};
  std::string dir = mcpTemplateBackupDir(state, domain, siteDir);
  if (auto made = makeDirs(dir, 0755); !made) return made;
  mcpTemplateSweep(dir, isBackupTemp);
  std::string stamp = std::to_string(stampNanos);
  std::string gz = dir + "/" + stamp + ".db.gz";
  if (auto zipped = mcpTemplateGzip(dbPath, gz); !zipped) return zipped;
  auto removeGz = [&](Error e) -> Status {
    ::unlink(gz.c_str());
    return fail(std::move(e));
  };
  auto items = mcpTemplateBackupGallery(siteDir, dir + "/gallery");
  if (!items) return removeGz(items.error());
  std::string templateName = mcpTemplateOption(dbPath, "template");
  OrderedJson record = OrderedJson::object();
  record["template"] = templateName.empty() ? OrderedJson(nullptr) : OrderedJson(templateName);
  record["gallery"] = OrderedJson::array();
  for (const auto& item : *items) {
    OrderedJson o = OrderedJson::object();
    o["filename"] = item.filename;
    o["mtime"] = item.mtime;
    o["size"] = item.size;
    record["gallery"].push_back(std::move(o));
  }
  std::string bytes = writeJson(record);
  // Through a temporary file: the builder never finds a record that is cut short.
  std::string dataPath = dir + "/" + stamp + "_data.json";
  std::string dataTemp = dataPath + ".tmp";
  auto removeBoth = [&](Error e) -> Status {
    ::unlink(dataTemp.c_str());
    return removeGz(std::move(e));
  };
  auto created = mcpCreateExclusive(dataTemp, 0644);
  if (!created) return removeGz(created.error());
  UniqueFd fd(*created);
  if (auto w = writeAll(fd.get(), bytes, dataTemp); !w) return removeBoth(w.error());
  if (::close(fd.release()) != 0) return removeBoth(Error::fromErrno(errno, "close " + dataTemp));
  if (::rename(dataTemp.c_str(), dataPath.c_str()) != 0)
    return removeBoth(Error::fromErrno(errno, fmt::format("rename {} {}", dataTemp, dataPath)));
  mcpTemplateGiveToBuilder(dir, state.serviceUser, state.serviceGroup);
  return {};
}

}  // namespace tandem
