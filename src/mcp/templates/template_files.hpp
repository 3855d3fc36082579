// File work shared by the template tools: sorted folder listings, bounded reads, the copy of one
// file through an exclusive temporary file, and the hand-over of written files to the builder's
// service user.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tandem {

class State;

// One entry of a folder, with the status of the entry itself (a link is not followed).
struct McpDirEntry {
  std::string name;
  struct stat st {};
  bool isDir() const { return S_ISDIR(st.st_mode); }
  bool isRegular() const { return S_ISREG(st.st_mode); }
};

// The entries of a folder in byte order of their names ("." and ".." left out); errors read
// "open <path>: <system text>", a missing folder with the errno ENOENT kept.
Result<std::vector<McpDirEntry>> mcpListDir(const std::string& path);
// Whether an error is the system's "no such file or directory".
bool mcpIsNotExist(const Error& e);

// Reads a regular file (a link followed) of at most `maxBytes`; a FIFO or device is refused
// without blocking.
Result<std::string> mcpReadBoundedFile(const std::string& path, int64_t maxBytes);

// Creates `path` anew for writing with `mode`: a stale file or link of that name is removed
// first, then the file is made with O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted there is ever
// written through.
Result<int> mcpCreateExclusive(const std::string& path, mode_t mode);

// The name of the temporary file through which `to` is written.
std::string mcpTemplateTempOf(const std::string& to);
// Copies the regular file `from` (never through a link) into "<to>.template-tmp" (mode 0644),
// the target's folder made with mode 0755; returns that temporary file, which is gone again
// when the copy fails.
Result<std::string> mcpTemplateStageCopy(const std::string& from, const std::string& to);
// mcpTemplateStageCopy, then the temporary file renamed over `to`.
Status mcpTemplateCopyFile(const std::string& from, const std::string& to);
// Whether the regular file `b` holds the bytes of the regular file `a`; a `b` that is missing,
// no regular file or unreadable does not. Only a failure to read `a` is an error.
Result<bool> mcpTemplateSameBytes(const std::string& a, const std::string& b);

// Whether a name in a website's folder is a temporary file of the template tools: a copy under
// way ("*.template-tmp") or what SQLite made beside one while it was read.
bool mcpTemplateIsTempName(std::string_view name);
// Removes what a killed process left behind in `dir`: every entry that is not a folder and whose
// name `leftover` accepts. Nothing of this process is under way there: the caller writes the
// folder on the website's writer. A folder that cannot be listed is left alone.
void mcpTemplateSweep(const std::string& dir, const std::function<bool(std::string_view)>& leftover);

// Gives `path`, and everything below a folder, to the user and group (names as configured);
// nothing changes when either does not resolve. Links are changed themselves and never entered;
// failures are ignored and the walk goes on.
void mcpTemplateGiveToBuilder(const std::string& path, const std::string& user, const std::string& group);

}  // namespace tandem
