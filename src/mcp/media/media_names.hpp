// File names of the media library: the names it hides, the two readers of a file-name argument
// (normalising for a name a file is written under, strict for a name that must already name a
// library file) and the write target of a file with its extension swap.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tandem {

// The most UTF-8 bytes a normalised name may have.
inline constexpr size_t mcpMediaMaxNameBytes = 246;

// Whether the name has the shape of an upload's lock file: the pattern ".lock.[a-z]+$", whose
// dots match any one character (so clock.png and a.jpg.lock.tmp have it, x-lock.mp4 not).
bool mcpMediaHasLockShape(std::string_view name);

// The normalising reader of the argument `argument` ("fileName" of media.put, "saveAsFileName"
// of media.download): trimmed, path characters and every character but a letter, a number,
// "_", "-", "." and the blank taken out, trimmed again, then refused when it is empty, hidden,
// lock-shaped, over 246 bytes or of no media kind. Every error is an argument refusal.
Result<std::string> mcpMediaNameFrom(const Json& arguments, std::string_view argument);

// The tests of a normalised name that the normalising reader ends with, and its refusals for
// `argument`: a hidden name, the lock-file shape, over 246 bytes, no extension of a media kind.
Status mcpMediaNameRefusal(std::string_view name, std::string_view argument);

// The strict reader of "fileName" (media.get, media.delete): refuses any other argument but the
// two common ones, a path, a hidden name and control characters; returns the trimmed name,
// otherwise untouched. Whether it names a library file is the lookup's question.
Result<std::string> mcpMediaFileName(const Json& arguments);

// Where a written file goes.
struct McpMediaTarget {
  std::string fileName;   // the name stored in the gallery
  std::string askedName;  // the normalised name asked for; differs only after an extension swap
  std::string extension;  // lower-case extension of fileName
  std::string mediaType;  // its kind, "" when none
  std::string mimeType;   // its MIME type ("application/octet-stream" when unknown)

  // The target moved to a served extension: when `served` is not empty and differs from
  // `extension`, fileName loses its extension (as written) and gets "." and `served`; askedName
  // stays. Otherwise unchanged. The name tests of the reader are not repeated here: a download
  // asks mcpMediaNameRefusal of the moved name.
  McpMediaTarget withExtension(std::string_view served) const;
};

// The target of a name: fileName and askedName both the name, its extension, kind and MIME type.
McpMediaTarget mcpMediaTargetOf(std::string_view name);

}  // namespace tandem
