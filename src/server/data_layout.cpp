#include "server/data_layout.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace tandem {
namespace {

struct CodedLevel {
  std::string_view character;
  std::string_view name;
};

// Characters that cannot (or should not) stand as a folder name of their own.
constexpr std::array<CodedLevel, 7> codedLevels = {{
    {" ", "spc"},
    {"*", "str"},
    {"-", "dsh"},
    {".", "dot"},
    {"/", "fsl"},
    {"\\", "bsl"},
    {"|", "pip"},
}};

constexpr std::string_view badDataPath = "/bad-data-path";

std::string codedLevel(std::string_view c) {
  for (const auto& level : codedLevels)
    if (level.character == c) return std::string(level.name);
  return std::string(c);
}

// Length of the UTF-8 sequence that starts with `lead` (the text is valid UTF-8).
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// The first two characters of the domain, each as its UTF-8 text (invalid bytes read as
// U+FFFD); false when the domain has fewer than two.
bool firstTwoCharacters(std::string_view domain, std::string& c1, std::string& c2) {
  std::string valid = toValidUtf8(domain.substr(0, 8));
  size_t n1 = valid.empty() ? 0 : sequenceLength(static_cast<unsigned char>(valid[0]));
  if (n1 == 0 || n1 >= valid.size()) return false;
  size_t n2 = sequenceLength(static_cast<unsigned char>(valid[n1]));
  if (n1 + n2 > valid.size()) return false;
  c1 = valid.substr(0, n1);
  c2 = valid.substr(n1, n2);
  return true;
}

// A domain is one folder name: nothing that would climb out of the shard or split the name
// ("\\" is an ordinary character in a folder name here).
bool usableDomain(std::string_view domain) {
  if (domain == "." || domain == "..") return false;
  return domain.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string fallbackPath(std::string_view rel) {
  std::string last = pathBase(rel);
  if (last == "." || last == ".." || last == "/") return std::string(badDataPath);
  return pathJoin({badDataPath, last});
}

// Whether `path` should be returned: it exists, or the file system fails on it otherwise than
// with "does not exist".
bool settles(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// root/level1/level2/domain/rel, or nothing when rel climbs out of the website folder.
std::optional<std::string> candidate(std::string_view root, std::string_view l1, std::string_view l2,
                                     std::string_view domain, std::string_view rel) {
  std::string folder = pathJoin({root, l1, l2, domain});
  std::string full = pathJoin({folder, rel});
  if (full != folder && !full.starts_with(folder + "/")) return std::nullopt;
  return full;
}

}  // namespace

std::string getShardPath(std::string_view domain, const std::vector<std::string>& roots,
                         std::string_view rel) {
  std::string result = fallbackPath(rel);
  if (roots.empty()) return result;
  std::string c1, c2;
  // A domain too short to shard, or one that is no single folder name, has no data folder.
  if (!usableDomain(domain) || !firstTwoCharacters(domain, c1, c2)) return result;
  std::string plain1 = c1 == "." ? "" : c1;
  std::string plain2 = c2 == "." ? "" : c2;
  std::string coded1 = codedLevel(c1);
  std::string coded2 = codedLevel(c2);

  auto plain = candidate(roots.front(), plain1, plain2, domain, rel);
  if (!plain) return result;
  if (settles(*plain)) return *plain;
  for (size_t i = 0; i < roots.size(); ++i) {
    auto coded = candidate(roots[i], coded1, coded2, domain, rel);
    if (!coded) return result;
    if (settles(*coded)) return *coded;
    if (i == 0) result = *coded;
  }
  return result;
}

std::string getShardPath(const Website& website, const std::vector<std::string>& roots,
                         std::string_view rel) {
  return getShardPath(website.domain, roots, rel);
}

bool isFallbackDataPath(std::string_view path) {
  return path == badDataPath || (path.starts_with(badDataPath) && path[badDataPath.size()] == '/');
}

std::string getDBPath(std::string_view domain, const std::vector<std::string>& roots) {
  return getShardPath(domain, roots, "dat/project.db");
}

std::string getDBPath(const Website& website, const std::vector<std::string>& roots) {
  return getDBPath(website.domain, roots);
}

std::string getMediaPath(std::string_view domain, const std::vector<std::string>& roots) {
  return getShardPath(domain, roots, "gallery");
}

std::string getMediaPath(const Website& website, const std::vector<std::string>& roots) {
  return getMediaPath(website.domain, roots);
}

}  // namespace tandem
