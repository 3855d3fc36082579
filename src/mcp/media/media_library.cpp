/*
 * Resolves names to files of a website's gallery, reads them within a size limit, and writes new
 * ones through a temporary file that is renamed into place. The lookup decides what counts as a
 * library file; reading builds on it and checks again on the opened descriptor. A writer goes
 * through begin, append and commit, and dropping it before the commit deletes its temporary file.
 * Two process-wide sets, each behind its own mutex, record the temporary names in use and the
 * galleries already swept, so that removing leftovers spares files still being written.
 */
#include "mcp/media/media_library.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "mcp/media/media_base64.hpp"
#include "mcp/media_kinds.hpp"
#include "server/data_layout.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

constexpr int64_t megabyte = 1048576;

Error readFailure(std::string_view name, Error cause) {
  return wrapf(std::move(cause), "failed reading media file '{}'", name);
}

Error writeFailure(std::string_view name, Error cause) {
  return wrapf(std::move(cause), "failed writing media file '{}'", name);
}

// Reads at most `cap` bytes from the descriptor into one buffer sized from `sizeHint`.
Result<std::string> readAtMost(int fd, int64_t sizeHint, int64_t cap, const std::string& path) {
  std::string out;
  // One byte more than expected lets a file of the expected size reach its end without growing the
  // buffer: a hint of 1,000 gives 1,001 bytes, the first full read takes 1,000 and the next finds
  // the end. At least one byte is needed, since a read into no space returns 0 and would look like
  // the end.
  out.resize(static_cast<size_t>(std::clamp<int64_t>(sizeHint + 1, 1, cap)));
  size_t n = 0;
  for (;;) {
    if (n == out.size()) {
      // Stopping at the cap is no error here. The caller passes its limit plus one and recognises
      // a file that is too large by the extra byte.
      if (static_cast<int64_t>(n) >= cap) break;
      out.resize(static_cast<size_t>(std::min<int64_t>(cap, static_cast<int64_t>(n) * 2)));
    }
    ssize_t r = ::read(fd, out.data() + n, out.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  out.resize(n);
  return out;
}

// mcpMediaIsTemporaryName knows leftovers by exactly these two parts, so after a change here files
// left under the former pattern are no longer swept.
constexpr std::string_view temporaryPrefix = ".media-";
constexpr std::string_view temporarySuffix = ".tmp";

// The temporary files the writers of this process hold, by name (the random part makes a name
// unique across galleries too).
std::mutex temporaryLock;
std::set<std::string, std::less<>>& temporaryInUse() {
  static std::set<std::string, std::less<>> names;  // guarded by temporaryLock
  return names;
}

// The galleries swept since the process started; one entry per website written.
std::mutex sweptLock;
std::set<std::string, std::less<>>& sweptGalleries() {
  static std::set<std::string, std::less<>> paths;  // guarded by sweptLock
  return paths;
}

void holdTemporary(const std::string& name) {
  std::scoped_lock guard(temporaryLock);
  temporaryInUse().insert(name);
}

void releaseTemporary(const std::string& name) {
  std::scoped_lock guard(temporaryLock);
  temporaryInUse().erase(name);
}

}  // namespace

// Whole megabytes, rounded down, for texts only: 10,485,760 bytes give 10 and 2,621,440 bytes give
// 2. Size checks compare bytes.
int64_t mcpMediaLimitMb(int64_t limitBytes) { return limitBytes / megabyte; }
int64_t mcpMediaLimitMb(State& state) { return mcpMediaLimitMb(state.mediaDownloadLimit()); }

// Cleaned, because findMcpMediaFile compares this path as a string with the parent of a joined
// path.
std::string mcpMediaGalleryPath(State& state, std::string_view domain) {
  return pathClean(getMediaPath(domain, state.dataPath));
}

Error mcpMediaNoFile(std::string_view domain, std::string_view name) {
  return Error(fmt::format("media library of '{}' has no file '{}'", domain, name));
}

Error mcpMediaTooLargeRefusal(std::string_view name, int64_t size, int64_t limitBytes) {
  return Error(fmt::format("media file '{}' is {} bytes, larger than the {} MB of option 'maxMediaFileDownloadSize'",
                           name, size, mcpMediaLimitMb(limitBytes)));
}

// Looks at the entry without opening it and leaves `content` empty. A folder, a link, an empty
// file, a lock-file shape and an unknown extension get the same answer as a missing name.
Result<McpMediaFound> findMcpMediaFile(State& state, std::string_view domain, std::string_view name) {
  if (runeCount(domain) < 2) return failf("invalid project domain '{}'", domain);
  std::string gallery = mcpMediaGalleryPath(state, domain);
  std::string path = pathJoin({gallery, name});
  // The parent of the joined path must be the gallery itself. "thumbs/beach.jpg" has the "thumbs"
  // folder as its parent and is answered as missing before the disk is asked.
  if (pathDir(path) != gallery || isFallbackDataPath(gallery)) return fail(mcpMediaNoFile(domain, name));

  // The entry's own status: a link is never followed and answers as a missing file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(mcpMediaNoFile(domain, name));
    return fail(readFailure(name, Error::fromErrno(errno, "lstat " + path)));
  }
  std::string ext = mcpMediaExtension(name);
  std::string_view kind = mcpMediaKindOf(ext);
  if (!S_ISREG(st.st_mode) || mcpMediaHasLockShape(name) || st.st_size == 0 || kind.empty())
    return fail(mcpMediaNoFile(domain, name));

  McpMediaFound found;
  found.fileName = std::string(name);
  found.path = std::move(path);
  found.mediaType = std::string(kind);
  found.mimeType = std::string(mcpMediaMimeTypeOrDefault(ext));
  found.size = st.st_size;
  return found;
}

// The limit is tested on the size from the lookup, on the size of the opened file and on the bytes
// really read, because the file can be replaced or grow between these steps.
Result<McpMediaFound> findMcpMediaContent(State& state, std::string_view domain, std::string_view name) {
  auto found = findMcpMediaFile(state, domain, name);
  if (!found) return fail(found.error());
  const int64_t limit = state.mediaDownloadLimit();
  if (found->size > limit) return fail(mcpMediaTooLargeRefusal(name, found->size, limit));

  // Read through a descriptor opened without following a link and checked again, so an entry
  // swapped for a link or a special file after the lookup is never read.
  auto opened = openRegularNoFollow(found->path);
  if (!opened) {
    const Error* sys = opened.error().find(ErrorKind::system);
    int code = sys ? sys->code() : 0;
    // ELOOP is what opening a link without following it gives. It counts as a missing file, as in
    // the lookup, and so does an error without a system code; other codes, such as EACCES, are
    // read failures.
    if (code == ENOENT || code == ELOOP || !sys) return fail(mcpMediaNoFile(domain, name));
    return fail(readFailure(name, opened.error()));
  }
  if (opened->st.st_size > limit) return fail(mcpMediaTooLargeRefusal(name, opened->st.st_size, limit));
  // With a limit of 100, a file that grew to 150 bytes after the check is read up to 101, which is
  // enough for the next test to refuse it.
  auto content = readAtMost(opened->fd.get(), opened->st.st_size, limit + 1, found->path);
  if (!content) return fail(readFailure(name, content.error()));
  if (static_cast<int64_t>(content->size()) > limit)
    return fail(mcpMediaTooLargeRefusal(name, static_cast<int64_t>(content->size()), limit));
  found->content = std::move(*content);
  return found;
}

Result<std::string> mcpMediaFileContent(const Json& arguments) {
  constexpr std::string_view argument = "fileContent";
  const Json* value = nullptr;
  if (arguments.is_object())
    if (auto it = arguments.find(argument); it != arguments.end()) value = &*it;
  if (!value) return failf("argument '{}' is required", argument);
  if (!value->is_string()) return failf("argument '{}' must be a string of base64", argument);
  auto bytes = mcpMediaBase64Decode(trimSpace(value->get_ref<const std::string&>()));
  if (!bytes) return fail(wrapf(bytes.error(), "argument '{}' must be base64", argument));
  return bytes;
}

// ---- Writer ------------------------------------------------------------------------------

Result<McpMediaFileWriter> McpMediaFileWriter::begin(std::string gallery, int64_t limitBytes, McpMediaTarget target) {
  // Tested before makeDirs, so a fallback path is never created as a folder.
  if (isFallbackDataPath(gallery))
    return fail(wrapf(Error("the website has no data folder"), "failed creating media library '{}'", gallery));
  if (auto made = makeDirs(gallery, 0755); !made)
    return fail(wrapf(made.error(), "failed creating media library '{}'", gallery));
  McpMediaFileWriter w;
  w.target_ = std::move(target);
  w.limit_ = limitBytes;
  // Creating, renaming and removing go through this descriptor, so they stay in one folder even if
  // the gallery's path changes meanwhile.
  int dirFd = ::open(gallery.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return fail(writeFailure(w.target_.fileName, Error::fromErrno(errno, "open " + gallery)));
  w.galleryFd_ = UniqueFd(dirFd);

  thread_local std::mt19937_64 random{std::random_device{}()};
  // Only a name already taken is tried again, 16 tries in all (0 to 15); another error ends the
  // loop at once.
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}{:016x}{}", temporaryPrefix, random(), temporarySuffix);
    // In use before it exists, so a sweep that lists it never finds it unclaimed.
    holdTemporary(name);
    // O_EXCL turns an existing name into EEXIST instead of opening that file. Mode 0600 keeps the
    // unfinished file to its owner until commit() widens it.
    int fd = ::openat(w.galleryFd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      w.fd_ = UniqueFd(fd);
      w.tempName_ = std::move(name);
      return w;
    }
    // Kept before releaseTemporary, whose calls may change errno.
    int err = errno;
    releaseTemporary(name);
    if (err != EEXIST || attempt == 15)
      return fail(writeFailure(w.target_.fileName, Error::fromErrno(err, "open " + pathJoin({gallery, name}))));
  }
}

// Emptying the source's name leaves one owner of the temporary file: the destructor of the
// moved-from writer finds no name and deletes nothing.
McpMediaFileWriter::McpMediaFileWriter(McpMediaFileWriter&& o) noexcept
    : galleryFd_(std::move(o.galleryFd_)),
      fd_(std::move(o.fd_)),
      tempName_(std::exchange(o.tempName_, {})),
      target_(std::move(o.target_)),
      limit_(o.limit_),
      written_(o.written_) {}

McpMediaFileWriter::~McpMediaFileWriter() { discard(); }

// May be called repeatedly, and does nothing to the disk after a commit, which clears the name.
// The file is removed before its name is released, in the order a sweep relies on.
void McpMediaFileWriter::discard() {
  fd_ = UniqueFd();
  if (tempName_.empty()) return;
  if (galleryFd_) ::unlinkat(galleryFd_.get(), tempName_.c_str(), 0);
  releaseTemporary(tempName_);
  tempName_.clear();
}

Status McpMediaFileWriter::append(std::string_view bytes) {
  if (tempName_.empty()) return fail(writeFailure(target_.fileName, Error("the file is already closed")));
  // Tested before writing, so the file never exceeds the limit: with a limit of 100 and 90 bytes
  // written, 10 more pass and 11 are refused. The refusal discards the file, and a later append or
  // commit reports it as closed.
  if (written_ + static_cast<int64_t>(bytes.size()) > limit_) {
    discard();
    // The full size is unknown while streaming, so the message names the smallest size that is too
    // large.
    return fail(mcpMediaTooLargeRefusal(target_.fileName, limit_ + 1, limit_));
  }
  if (auto w = writeAll(fd_.get(), bytes, tempName_); !w) {
    discard();
    return fail(writeFailure(target_.fileName, w.error()));
  }
  written_ += static_cast<int64_t>(bytes.size());
  return {};
}

Result<int64_t> McpMediaFileWriter::commit() {
  if (tempName_.empty()) return fail(writeFailure(target_.fileName, Error("the file is already closed")));
  auto failed = [this](Error cause) {
    discard();
    return fail(writeFailure(target_.fileName, std::move(cause)));
  };
  if (::fchmod(fd_.get(), 0644) != 0) return failed(Error::fromErrno(errno, "chmod " + tempName_));
  // release() gives the descriptor up first, so discard() does not close it a second time. The
  // result matters because some file systems report a failed write only at close, and such a file
  // must not be renamed into the library.
  if (::close(fd_.release()) != 0) return failed(Error::fromErrno(errno, "close " + tempName_));
  // A rename within one folder replaces an existing file in one step, so a reader opens the old
  // file or the complete new one.
  if (::renameat(galleryFd_.get(), tempName_.c_str(), galleryFd_.get(), target_.fileName.c_str()) != 0)
    return failed(Error::fromErrno(errno, fmt::format("rename {} {}", tempName_, target_.fileName)));
  releaseTemporary(tempName_);
  tempName_.clear();
  return written_;
}

Result<int64_t> mcpMediaWriteFile(const std::string& gallery, std::string_view bytes, int64_t limitBytes,
                                  const McpMediaTarget& target) {
  auto writer = McpMediaFileWriter::begin(gallery, limitBytes, target);
  if (!writer) return fail(writer.error());
  if (auto appended = writer->append(bytes); !appended) return fail(appended.error());
  return writer->commit();
}

bool mcpMediaIsTemporaryName(std::string_view name) {
  // 7 + 16 + 4 = 27 characters, as in ".media-00000000000000ff.tmp". The exact length keeps the
  // prefix, digits and suffix from overlapping; the digits are lowercase because begin() formats
  // them so.
  if (name.size() != temporaryPrefix.size() + 16 + temporarySuffix.size() || !name.starts_with(temporaryPrefix) ||
      !name.ends_with(temporarySuffix))
    return false;
  std::string_view random = name.substr(temporaryPrefix.size(), 16);
  return std::all_of(random.begin(), random.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool mcpMediaTemporaryInUse(std::string_view name) {
  std::scoped_lock guard(temporaryLock);
  return temporaryInUse().contains(name);
}

// Returns the number of files removed, and 0 also when the folder cannot be opened or listed.
// Names are collected first, so nothing is removed while the listing is still running.
int mcpMediaSweepTemporaryFiles(const std::string& gallery) {
  int dirFd = ::open(gallery.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return 0;
  UniqueFd galleryFd(dirFd);
  // The listing reads through a descriptor of its own, so the folder stays open for the removals.
  int listFd = ::dup(galleryFd.get());
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (!dir) {
    // closedir closes the copy once fdopendir has taken it over; only when that fails is it closed
    // here.
    if (listFd >= 0) ::close(listFd);
    return 0;
  }
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (mcpMediaIsTemporaryName(name)) candidates.emplace_back(name);
  }
  ::closedir(dir);

  int removed = 0;
  for (const auto& name : candidates) {
    struct stat st {};
    if (::fstatat(galleryFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A writer creates its file only after it holds the name, and lets go only once the file is
    // renamed or removed, so a file listed while unheld here is nobody's.
    if (mcpMediaTemporaryInUse(name)) continue;
    if (::unlinkat(galleryFd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

void mcpMediaSweepGalleryOnce(const std::string& gallery) {
  {
    std::scoped_lock guard(sweptLock);
    if (sweptGalleries().contains(gallery)) return;
  }
  // Runs without the lock, so a long sweep does not hold up writes to other galleries. Two first
  // writes of one gallery may both sweep it, and the set still keeps one entry.
  mcpMediaSweepTemporaryFiles(gallery);
  std::scoped_lock guard(sweptLock);
  sweptGalleries().insert(gallery);
}

// Judges the entry itself, so a link or a folder of that name gives false.
bool mcpMediaReplacesFile(const std::string& gallery, std::string_view name) {
  struct stat st {};
  std::string path = pathJoin({gallery, name});
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

McpCallResult mcpMediaWrittenResult(std::string_view domain, int64_t written, const McpMediaTarget& target,
                                    const McpMediaMetadata& metadata) {
  std::vector<std::string> notes;
  if (target.fileName != target.askedName)
    notes.push_back(fmt::format("the media library stores a file of that kind under the name of its kind ('{}' was "
                                "asked for)",
                                target.askedName));
  if (metadata.given()) notes.emplace_back("its metadata is saved with it");
  std::string tail;
  // The first note follows a colon and a second one a comma; without notes the sentence just ends
  // after the size.
  for (const auto& note : notes) tail += (tail.empty() ? ": " : ", ") + note;

  OrderedJson record = OrderedJson::object();
  record["domain"] = domain;
  record["fileName"] = target.fileName;
  record["mediaType"] = target.mediaType;
  record["mimeType"] = target.mimeType;
  record["size"] = written;
  if (metadata.given()) record["metadata"] = metadata.json();
  return mcpStructuredResult(fmt::format("The media file '{}' of project '{}' is written ({}, {}, {} bytes){}.",
                                         target.fileName, domain, target.mediaType, target.mimeType, written, tail),
                             std::move(record));
}

}  // namespace tandem
