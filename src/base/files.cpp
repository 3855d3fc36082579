#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"

namespace tandem {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenedFile> openRegularNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  OpenedFile file{UniqueFd(fd), {}};
  if (::fstat(fd, &file.st) != 0) return fail(Error::fromErrno(errno, "stat " + path));
  if (!S_ISREG(file.st.st_mode)) return fail(Error::wrap("open " + path, Error("not a regular file")));
  return file;
}

Result<std::string> readOpenedFile(OpenedFile& file, int64_t maxBytes, const std::string& path) {
  const std::string op = path.empty() ? "read" : "read " + path;
  if (maxBytes >= 0 && file.st.st_size > maxBytes) return fail(Error::fromErrno(EFBIG, op));
  std::string out;
  out.reserve(static_cast<size_t>(file.st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, op));
    }
    if (n == 0) break;
    if (maxBytes >= 0 && static_cast<int64_t>(out.size()) + n > maxBytes)
      return fail(Error::fromErrno(EFBIG, op));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readRegularFileNoFollow(const std::string& path, int64_t maxBytes) {
  auto file = openRegularNoFollow(path);
  if (!file) return fail(file.error());
  return readOpenedFile(*file, maxBytes, path);
}

Result<std::pair<UniqueFd, std::string>> createTempBeside(const std::string& path) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string dir = pathDir(path);
  std::string base = pathBase(path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = pathJoin({dir, fmt::format(".{}.tmp-{:016x}", base, gen())});
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), name};
    if (errno != EEXIST) return fail(Error::fromErrno(errno, "open " + name));
  }
  return fail(Error::fromErrno(EEXIST, "open " + path));
}

Status writeAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, fmt::format("write {}", name)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeFileAtomicWith(const std::string& path, mode_t mode, const std::function<Status(int fd)>& write) {
  auto temp = createTempBeside(path);
  if (!temp) return fail(temp.error());
  auto& [fd, name] = *temp;
  auto cleanup = [&name](Error e) -> Status {
    ::unlink(name.c_str());
    return fail(std::move(e));
  };
  if (auto written = write(fd.get()); !written) return cleanup(written.error());
  if (::fchmod(fd.get(), mode) != 0) return cleanup(Error::fromErrno(errno, "chmod " + name));
  if (::close(fd.release()) != 0) return cleanup(Error::fromErrno(errno, "close " + name));
  if (::rename(name.c_str(), path.c_str()) != 0)
    return cleanup(Error::fromErrno(errno, fmt::format("rename {} {}", name, path)));
  return {};
}

Result<UniqueFd> openFolderToList(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  int err = errno;
  std::string op = "open ";
  if (err == ENOTDIR) {
    // Something that is no folder opens; it is reading its entries that fails.
    int other = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (other >= 0) {
      ::close(other);
      op = "readdirent ";
    }
  }
  return fail(Error::fromErrno(err, op + path));
}

Result<std::vector<FolderEntry>> listFolderEntries(int dirFd, const std::string& path) {
  int listFd = ::dup(dirFd);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    int err = errno;
    if (listFd >= 0) ::close(listFd);
    return fail(Error::fromErrno(err, "open " + path));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(FolderEntry{std::string(name), e->d_type});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(Error::fromErrno(err, "readdirent " + path));
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeFileAtomicWith(path, mode, [&](int fd) { return writeAll(fd, bytes, path); });
}

Status copyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
  auto source = openRegularNoFollow(from);
  if (!source) return fail(source.error());
  return writeFileAtomicWith(to, mode, [&](int fd) -> Status {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(source->fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::fromErrno(errno, "read " + from));
      }
      if (n == 0) return {};
      if (auto w = writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), to); !w) return w;
    }
  });
}

namespace {

// Deeper folders are left as they are: the builder's trees are a few levels deep.
constexpr int maxChownDepth = 64;

// fchownat on the entry itself, never on what a link points to; retried when a signal interrupts it.
int chownEntry(int dirFd, const char* name, uid_t uid, gid_t gid) {
  int rc;
  do {
    rc = ::fchownat(dirFd, name, uid, gid, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Changes the entries of the open folder `dirFd` and descends into real folders only. Goes on
// past a failure, so that one entry does not keep the rest from changing; `first` keeps the
// first failure.
void chownBelow(int dirFd, const std::string& shown, uid_t uid, gid_t gid, int depth, Status& first) {
  auto failed = [&](Error e) {
    if (first) first = fail(std::move(e));
  };
  if (depth > maxChownDepth) return failed(Error(fmt::format("chown {}: folders nested too deep", shown)));
  int dupFd = ::dup(dirFd);
  if (dupFd < 0) return failed(Error::fromErrno(errno, "open " + shown));
  DIR* dir = ::fdopendir(dupFd);
  if (!dir) {
    failed(Error::fromErrno(errno, "open " + shown));
    ::close(dupFd);
    return;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = shown + "/" + std::string(name);
    if (chownEntry(dirFd, e->d_name, uid, gid) != 0) failed(Error::fromErrno(errno, "lchown " + child));
    int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // not a folder, or a link: nothing below to change
    UniqueFd subFd(sub);
    chownBelow(subFd.get(), child, uid, gid, depth + 1, first);
  }
  ::closedir(dir);
}

}  // namespace

Status chownTreeNoFollow(const std::string& path, uid_t uid, gid_t gid) {
  Status first;
  if (chownEntry(AT_FDCWD, path.c_str(), uid, gid) != 0) first = fail(Error::fromErrno(errno, "lchown " + path));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return first;  // a file or a link: done
  UniqueFd dirFd(fd);
  chownBelow(dirFd.get(), path, uid, gid, 0, first);
  return first;
}

Status makeDirs(const std::string& path, mode_t mode) {
  std::string clean = pathClean(path);
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = clean.find('/', pos + 1);
    prefix = clean.substr(0, next);
    pos = next;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return fail(Error::fromErrno(errno, "mkdir " + prefix));
  }
  struct stat st {};
  if (::stat(clean.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "mkdir " + clean));
  if (!S_ISDIR(st.st_mode)) return fail(Error::wrap("mkdir " + clean, Error::fromErrno(ENOTDIR)));
  return {};
}

}  // namespace tandem
