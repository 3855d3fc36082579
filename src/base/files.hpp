// Safe file operations: opens that never follow a symbolic link and check the open descriptor,
// exclusive temporary files moved into place by a rename, ownership walks and copies that never
// follow links. Errors read as Go's os errors do ("open <path>: no such file or directory").
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandem {

// An owned file descriptor, closed at the end of its scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// One entry of a folder listing: its name and the type the folder gives for it (d_type,
// DT_UNKNOWN where the file system does not tell).
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};

// Opens the folder `path` to list it. A failure is worded as the listing's: "open <path>: ...",
// and "readdirent <path>: not a directory" for something that opens but is no folder; the errno
// is the code of the error's cause.
Result<UniqueFd> openFolderToList(const std::string& path);

// The entries of the open folder `dirFd` in byte order of their names, "." and ".." left out.
// The listing reads through a descriptor of its own, so `dirFd` stays open and in place for
// the caller. Errors read "open <path>: ..." and "readdirent <path>: ...".
Result<std::vector<FolderEntry>> listFolderEntries(int dirFd, const std::string& path);

// An open regular file with the status read from its descriptor.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens `path` for reading without following a link in its last element; the descriptor must be
// a regular file. A link fails as errno ELOOP ("too many levels of symbolic links"), anything
// else that is not a regular file as "open <path>: not a regular file".
Result<OpenedFile> openRegularNoFollow(const std::string& path);
// Reads the whole file through its descriptor; more than `maxBytes` (when >= 0) fails with an
// error of the "file too large" errno (EFBIG) without reading past the limit. Errors read
// "read <path>: ..." when `path` is given, else "read: ...".
Result<std::string> readOpenedFile(OpenedFile& file, int64_t maxBytes = -1, const std::string& path = {});
// openRegularNoFollow and readOpenedFile in one.
Result<std::string> readRegularFileNoFollow(const std::string& path, int64_t maxBytes = -1);

// Creates a fresh temporary file beside `path` (same folder, O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0600) and returns its descriptor and name.
Result<std::pair<UniqueFd, std::string>> createTempBeside(const std::string& path);
// Writes `bytes` to a temporary file beside `path`, sets `mode`, and renames it over `path`; the
// temporary file is removed on every failure.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// As writeFileAtomic, with the content produced by `write` on the temporary file's descriptor
// (for streaming copies).
Status writeFileAtomicWith(const std::string& path, mode_t mode, const std::function<Status(int fd)>& write);
// Writes every byte to the descriptor (retrying short writes and EINTR).
Status writeAll(int fd, std::string_view bytes, std::string_view name);
// Copies a regular file (never a link: `from` is opened without following one) to `to` through
// a temporary file and a rename, streamed in blocks.
Status copyRegularFile(const std::string& from, const std::string& to, mode_t mode = 0644);

// Changes the owner of `path` and of everything below it without following links: links are
// changed themselves (AT_SYMLINK_NOFOLLOW) and linked folders are never entered; folders more
// than 64 levels down are left alone. Goes on past a failure and returns the first one.
Status chownTreeNoFollow(const std::string& path, uid_t uid, gid_t gid);

// Makes the folder and its missing parents with `mode`.
Status makeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace tandem
