#include "mcp/templates/template_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace tandem {
namespace {

constexpr std::string_view tempSuffix = ".template-tmp";

// Reads until the buffer is full or the file ends; the number of bytes read.
Result<size_t> readFull(int fd, std::vector<char>& buf, const std::string& path) {
  size_t have = 0;
  while (have < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  return have;
}

struct Ids {
  uid_t uid;
  gid_t gid;
};

std::optional<Ids> resolveIds(const std::string& user, const std::string& group) {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::vector<char> buf(16384);
  if (!user.empty()) {
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
      uid = found->pw_uid;
      gid = found->pw_gid;
    }
  }
  if (!group.empty()) {
    struct group gr {};
    struct group* found = nullptr;
    if (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found) gid = found->gr_gid;
  }
  if (!uid || !gid) return std::nullopt;
  return Ids{*uid, *gid};
}

}  // namespace

Result<std::vector<McpDirEntry>> mcpListDir(const std::string& path) {
  auto opened = openFolderToList(path);
  if (!opened) return fail(opened.error());
  UniqueFd dirFd = std::move(*opened);
  auto entries = listFolderEntries(dirFd.get(), path);
  if (!entries) return fail(entries.error());
  std::vector<McpDirEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) {
    McpDirEntry entry;
    if (::fstatat(dirFd.get(), e.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since it was listed
    entry.name = std::move(e.name);
    out.push_back(std::move(entry));
  }
  return out;
}

bool mcpIsNotExist(const Error& e) {
  const Error* sys = e.find(ErrorKind::system);
  return sys && sys->code() == ENOENT;
}

Result<std::string> mcpReadBoundedFile(const std::string& path, int64_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  OpenedFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  // A folder opens and fails at its first read, as the system reports it.
  if (S_ISDIR(file.st.st_mode)) return fail(Error::fromErrno(EISDIR, "read " + path));
  if (!S_ISREG(file.st.st_mode)) return fail(Error::wrap("open " + path, Error("not a regular file")));
  return readOpenedFile(file, maxBytes, path);
}

Result<int> mcpCreateExclusive(const std::string& path, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno(errno, "remove " + path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  return fd;
}

std::string mcpTemplateTempOf(const std::string& to) { return to + std::string(tempSuffix); }

Result<std::string> mcpTemplateStageCopy(const std::string& from, const std::string& to) {
  // A folder opens and fails at its first read.
  if (struct stat st {}; ::lstat(from.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail(Error::fromErrno(EISDIR, "read " + from));
  auto source = openRegularNoFollow(from);
  if (!source) return fail(source.error());
  if (auto made = makeDirs(pathDir(to), 0755); !made) return fail(made.error());
  std::string temp = mcpTemplateTempOf(to);
  auto created = mcpCreateExclusive(temp, 0644);
  if (!created) return fail(created.error());
  UniqueFd out(*created);
  std::vector<char> buf(1 << 16);
  std::optional<Error> failure;
  for (;;) {
    ssize_t n = ::read(source->fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Error::fromErrno(errno, "read " + from);
      break;
    }
    if (n == 0) break;
    if (auto w = writeAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), temp); !w) {
      failure = w.error();
      break;
    }
  }
  if (::close(out.release()) != 0 && !failure) failure = Error::fromErrno(errno, "close " + temp);
  if (failure) {
    ::unlink(temp.c_str());
    return fail(*failure);
  }
  return temp;
}

Status mcpTemplateCopyFile(const std::string& from, const std::string& to) {
  auto temp = mcpTemplateStageCopy(from, to);
  if (!temp) return fail(temp.error());
  if (::rename(temp->c_str(), to.c_str()) != 0)
    return fail(Error::fromErrno(errno, fmt::format("rename {} {}", *temp, to)));
  return {};
}

Result<bool> mcpTemplateSameBytes(const std::string& a, const std::string& b) {
  auto left = openRegularNoFollow(a);
  if (!left) return fail(left.error());
  auto right = openRegularNoFollow(b);
  if (!right || left->st.st_size != right->st.st_size) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    auto n = readFull(left->fd.get(), x, a);
    if (!n) return fail(n.error());
    auto m = readFull(right->fd.get(), y, b);
    if (!m) return false;
    if (*n != *m || std::memcmp(x.data(), y.data(), *n) != 0) return false;
    if (*n == 0) return true;
  }
}

bool mcpTemplateIsTempName(std::string_view name) {
  if (name.ends_with(tempSuffix)) return true;
  for (std::string_view companion : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(companion) && name.substr(0, name.size() - companion.size()).ends_with(tempSuffix))
      return true;
  }
  return false;
}

void mcpTemplateSweep(const std::string& dir, const std::function<bool(std::string_view)>& leftover) {
  auto entries = mcpListDir(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.isDir() || !leftover(entry.name)) continue;
    // Best effort: what cannot be removed now is tried again the next time.
    ::unlink((dir + "/" + entry.name).c_str());
  }
}

void mcpTemplateGiveToBuilder(const std::string& path, const std::string& user, const std::string& group) {
  std::optional<Ids> ids = resolveIds(user, group);
  if (!ids) return;
  // Best effort: the walk goes on past a failure, and what cannot be handed over stays as it is.
  (void)chownTreeNoFollow(path, ids->uid, ids->gid);
}

}  // namespace tandem
