// The gallery folder of a website: the lookup of one library file by name, its bounded read, the
// bounded atomic write of a file into it and the answer to a written file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "mcp/media/media_meta.hpp"
#include "mcp/media/media_names.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;

// The limit in whole megabytes, as messages and descriptions show it.
int64_t mcpMediaLimitMb(int64_t limitBytes);
// The limit of the state's option maxMediaFileDownloadSize in whole megabytes.
int64_t mcpMediaLimitMb(State& state);

// The website's gallery folder (lexically clean).
std::string mcpMediaGalleryPath(State& state, std::string_view domain);

// One library file found by name.
struct McpMediaFound {
  std::string fileName;   // the name as passed
  std::string path;       // its path in the gallery
  std::string mediaType;  // kind
  std::string mimeType;
  int64_t size = 0;       // from the file's own status
  std::string content;    // filled only when the content is read
};

// "media library of '<domain>' has no file '<name>'".
Error mcpMediaNoFile(std::string_view domain, std::string_view name);
// "media file '<name>' is <size> bytes, larger than the <MB> MB of option 'maxMediaFileDownloadSize'".
Error mcpMediaTooLargeRefusal(std::string_view name, int64_t size, int64_t limitBytes);

// The library file of that name, without content. A link, a folder or other special file, a
// lock-shaped, empty or unknown-extension file answers exactly as a missing name does.
Result<McpMediaFound> findMcpMediaFile(State& state, std::string_view domain, std::string_view name);
// The same with the content: the size checked against the limit, then the file opened without
// following a link, checked again on its descriptor and read from it, never past the limit.
Result<McpMediaFound> findMcpMediaContent(State& state, std::string_view domain, std::string_view name);

// The decoded bytes of the argument "fileContent": trimmed, standard padded base64 with line
// breaks skipped.
Result<std::string> mcpMediaFileContent(const Json& arguments);

// The bounded atomic write of one file: a hidden temporary file ".media-<random>.tmp" created
// exclusively in the gallery (made with its parents, 0755, when missing), filled chunk by chunk,
// then given mode 0644 and renamed over target.fileName. Destroyed before commit(), it removes its
// temporary file, so a failed write leaves the gallery unchanged. From before its temporary file
// exists until that file is renamed or removed, the name counts as in use (mcpMediaTemporaryInUse),
// so a sweep never takes the file of a download that is still filling it outside the writer.
class McpMediaFileWriter {
 public:
  // Makes the gallery and creates the temporary file.
  static Result<McpMediaFileWriter> begin(std::string gallery, int64_t limitBytes, McpMediaTarget target);

  McpMediaFileWriter(McpMediaFileWriter&& o) noexcept;
  McpMediaFileWriter& operator=(McpMediaFileWriter&&) = delete;
  McpMediaFileWriter(const McpMediaFileWriter&) = delete;
  McpMediaFileWriter& operator=(const McpMediaFileWriter&) = delete;
  ~McpMediaFileWriter();

  // Appends bytes; past the limit it fails with the too-large error (the count shown is the limit
  // plus one) and the temporary file is removed.
  Status append(std::string_view bytes);
  // Closes, sets 0644 and renames into place; returns the bytes written.
  Result<int64_t> commit();
  int64_t written() const { return written_; }

 private:
  McpMediaFileWriter() = default;
  void discard();

  UniqueFd galleryFd_;
  UniqueFd fd_;
  std::string tempName_;  // relative to the gallery; "" once renamed or removed
  McpMediaTarget target_;
  int64_t limit_ = 0;
  int64_t written_ = 0;
};

// McpMediaFileWriter with all bytes at once; returns the bytes written.
Result<int64_t> mcpMediaWriteFile(const std::string& gallery, std::string_view bytes, int64_t limitBytes,
                                  const McpMediaTarget& target);

// Whether the name has the shape of the temporary files of McpMediaFileWriter: ".media-", 16
// lower-case hexadecimal digits, ".tmp".
bool mcpMediaIsTemporaryName(std::string_view name);
// Whether a writer of this process holds a temporary file of that name now.
bool mcpMediaTemporaryInUse(std::string_view name);
// Removes from the gallery every regular file of the temporary shape that no writer of this
// process holds: what a process that ended during a write left behind. Returns how many went; a
// gallery that cannot be read removes nothing.
int mcpMediaSweepTemporaryFiles(const std::string& gallery);
// The sweep at the first write of the gallery since the process started, and never again: a
// writer of this process removes its temporary file on every path of its own, so only a process
// that ended during a write leaves one behind, and that process ended before this one began.
// Runs on the website's writer, after the write itself.
void mcpMediaSweepGalleryOnce(const std::string& gallery);

// Whether the gallery holds a regular file of that name (a link is not followed).
bool mcpMediaReplacesFile(const std::string& gallery, std::string_view name);

// The answer of a written file: "The media file '<f>' of project '<d>' is written (<kind>,
// <mime>, <n> bytes)<notes>." and {"domain","fileName","mediaType","mimeType","size","metadata"}.
McpCallResult mcpMediaWrittenResult(std::string_view domain, int64_t written, const McpMediaTarget& target,
                                    const McpMediaMetadata& metadata);

}  // namespace tandem
