#include "mcp/media/media_names.hpp"

#include <re2/re2.h>

#include "base/text.hpp"
#include "mcp/media_kinds.hpp"

namespace tandem {
namespace {

// An upload's lock files; anchored at the end only, its dots match any character.
const RE2& lockPattern() {
  static const RE2 pattern(".lock.[a-z]+$");
  return pattern;
}

// The characters of a path, removed first wherever they stand.
constexpr std::string_view pathCharacters = "\\/:*?\"<>|";

// What a written name keeps: letters, numbers (any script), "_", "-", "." and the blank. An
// invalid byte reads as U+FFFD, which is neither, and goes.
std::string keptCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = decodeRune(text, i);
    if (c < 0x80 && pathCharacters.find(static_cast<char>(c)) != std::string_view::npos) continue;
    bool kept = c == '_' || c == '-' || c == '.' || c == ' ' ||
                (c != runeError && (isLetterRune(c) || isNumberRune(c)));
    if (kept) out.append(text.substr(start, i - start));
  }
  return out;
}

const Json* argumentOf(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(name));
  return it == arguments.end() ? nullptr : &*it;
}

constexpr std::string_view hiddenMessage =
    "argument '{}' must not name a file that starts with a dot, which is a file the media library hides";
constexpr std::string_view lockMessage =
    "argument '{}' must not name a file of the shape of the files the media library hides: a name of the "
    "pattern of the lock files of an upload";

}  // namespace

bool mcpMediaHasLockShape(std::string_view name) {
  // Only a name that holds "lock" can match; a listing asks this of every file.
  if (name.find("lock") == std::string_view::npos) return false;
  // RE2 expects valid UTF-8; an invalid byte counts as one character, U+FFFD.
  if (!validUtf8(name)) {
    std::string valid = toValidUtf8(name);
    return RE2::PartialMatch(valid, lockPattern());
  }
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), lockPattern());
}

Status mcpMediaNameRefusal(std::string_view name, std::string_view argument) {
  if (name.starts_with('.')) return failf(fmt::runtime(hiddenMessage), argument);
  if (mcpMediaHasLockShape(name)) return failf(fmt::runtime(lockMessage), argument);
  if (name.size() > mcpMediaMaxNameBytes)
    return failf("argument '{}' names a file of {} bytes, over the {} bytes the media library keeps for the name "
                 "of a file",
                 argument, name.size(), mcpMediaMaxNameBytes);
  std::string ext = mcpMediaExtension(name);
  if (ext.empty() || mcpMediaKindOf(ext).empty())
    return failf(
        "argument '{}' names a file of the extension '{}', and the media library holds no file of that kind (it "
        "holds '{}' files)",
        argument, ext, mcpMediaKindNames());
  return {};
}

Result<std::string> mcpMediaNameFrom(const Json& arguments, std::string_view argument) {
  const Json* value = argumentOf(arguments, argument);
  if (!value) return failf("argument '{}' is required", argument);
  if (!value->is_string()) return failf("argument '{}' must be a string", argument);
  std::string_view trimmed = trimSpace(value->get_ref<const std::string&>());
  if (trimmed.empty()) return failf("argument '{}' must not be empty", argument);
  if (mcpMediaHasLockShape(trimmed)) return failf(fmt::runtime(lockMessage), argument);

  std::string name(trimSpace(keptCharacters(trimmed)));
  if (name.empty())
    return failf(
        "argument '{}' holds no name of a file of the media library: nothing is left of it once the media "
        "library has taken out the characters it does not keep",
        argument);
  if (auto refused = mcpMediaNameRefusal(name, argument); !refused) return fail(refused.error());
  return name;
}

Result<std::string> mcpMediaFileName(const Json& arguments) {
  if (arguments.is_object())
    for (const auto& [key, value] : arguments.items())
      if (key != "fileName" && key != "loginHashOrSharedLink" && key != "collaboratorName")
        return failf("argument '{}' is not an argument of a file of the media library: name the file with '{}'", key,
                     "fileName");
  const Json* value = argumentOf(arguments, "fileName");
  if (!value) return failf("argument '{}' is required", "fileName");
  if (!value->is_string()) return failf("argument '{}' must be a string", "fileName");
  std::string_view name = trimSpace(value->get_ref<const std::string&>());
  if (name.empty()) return failf("argument '{}' must not be empty", "fileName");
  if (name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return failf("argument '{}' must be the name of a file of the media library, not a path", "fileName");
  if (name.front() == '.') return failf(fmt::runtime(hiddenMessage), "fileName");
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32 || c == 127)
      return failf("argument '{}' must not hold control characters", "fileName");
  return std::string(name);
}

McpMediaTarget mcpMediaTargetOf(std::string_view name) {
  McpMediaTarget t;
  t.fileName = std::string(name);
  t.askedName = t.fileName;
  t.extension = mcpMediaExtension(name);
  t.mediaType = std::string(mcpMediaKindOf(t.extension));
  t.mimeType = std::string(mcpMediaMimeTypeOrDefault(t.extension));
  return t;
}

McpMediaTarget McpMediaTarget::withExtension(std::string_view served) const {
  if (served.empty() || served == extension) return *this;
  size_t slash = fileName.rfind('/');
  size_t lastPart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = fileName.rfind('.');
  std::string stem = dot != std::string::npos && dot >= lastPart ? fileName.substr(0, dot) : fileName;
  McpMediaTarget moved = mcpMediaTargetOf(stem + "." + std::string(served));
  moved.askedName = askedName;
  return moved;
}

}  // namespace tandem
