#include "mcp/assets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/media_kinds.hpp"
#include "mcp_server/mcp_server.hpp"

namespace tandem {
namespace {

struct AssetMimeType {
  std::string_view extension;
  std::string_view mimeType;
};

constexpr std::array<AssetMimeType, 13> assetMimeTypes = {{
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"mdx", "text/markdown"},
    {"toml", "text/toml"},
    {"ini", "text/plain"},
    {"conf", "text/plain"},
    {"cfg", "text/plain"},
    {"log", "text/plain"},
    {"sh", "text/x-shellscript"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"mjs", "text/javascript"},
    {"ts", "text/typescript"},
}};

constexpr std::string_view uriScheme = "tandem://";

// The entries of a folder, sorted by name; the folder is opened without following a link.
Result<std::vector<FolderEntry>> listFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  UniqueFd dirFd(fd);
  return listFolderEntries(dirFd.get(), path);
}

void reportUnreadable(const std::string& full) {
  Error e = Error::fromErrno(errno, "lstat " + full);
  mcpLog("Failed reading resource file '{}': {}, so it is not served", full, e.text());
}

Status walkFolder(const std::string& path, const std::string& relative, std::vector<McpAsset>& out) {
  auto entries = listFolder(path);
  if (!entries) return fail(entries.error());
  for (const auto& entry : *entries) {
    if (entry.name.starts_with('.')) continue;
    std::string full = path + "/" + entry.name;
    std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
    unsigned char type = entry.type;
    struct stat info{};
    bool statted = false;
    if (type == DT_UNKNOWN) {
      if (::lstat(full.c_str(), &info) != 0) {
        if (errno != ENOENT) reportUnreadable(full);  // else gone since the listing
        continue;
      }
      statted = true;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (auto st = walkFolder(full, rel, out); !st) return st;
      continue;
    }
    if (type != DT_REG) continue;
    if (!statted && ::lstat(full.c_str(), &info) != 0) {
      reportUnreadable(full);
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    out.push_back(mcpAssetOf(rel, info));
  }
  return {};
}

// Reads the asset's file through folders and a file that are no symbolic links.
Result<std::string> readAssetFile(const std::string& directory, const std::string& relative) {
  std::string full = pathJoin({directory, relative});
  auto openError = [&](int err) { return fail(Error::fromErrno(err, "open " + full)); };
  // No link is followed, the guidance folder itself included.
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return openError(errno);
  std::string_view rest = relative;
  for (;;) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    bool last = slash == std::string_view::npos;
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    int next = ::openat(fd, part.c_str(), flags);
    int err = errno;
    ::close(fd);
    if (next < 0) return openError(err);
    fd = next;
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  struct stat info{};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(Error(fmt::format("open {}: not a regular file", full)));
  }
  std::string data;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::fromErrno(err, "read " + full));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

std::pair<std::string, bool> mcpAssetMimeType(std::string_view path) {
  std::string ext = mcpMediaExtension(path);
  for (const auto& row : assetMimeTypes)
    if (row.extension == ext) return {std::string(row.mimeType), true};
  if (auto media = mcpMediaMimeTypeOf(ext)) return {std::string(*media), true};
  return {"text/plain", false};
}

McpAsset mcpAssetOf(std::string relativePath, const struct stat& info) {
  McpAsset a;
  a.uri = std::string(uriScheme) + relativePath;
  std::tie(a.mimeType, a.known) = mcpAssetMimeType(relativePath);
  a.path = std::move(relativePath);
  a.size = static_cast<int64_t>(info.st_size);
  a.modifiedNanos = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return a;
}

Result<std::vector<McpAsset>> mcpAssetFiles(const std::string& directory) {
  struct stat info{};
  if (::lstat(directory.c_str(), &info) != 0) return fail(Error::fromErrno(errno, "lstat " + directory));
  // A link is passed over like any entry that is no folder, the guidance folder itself included.
  std::vector<McpAsset> out;
  if (!S_ISDIR(info.st_mode)) return out;
  if (auto st = walkFolder(directory, "", out); !st) return fail(st.error());
  return out;
}

McpResource mcpAssetResource(const McpAsset& asset) {
  McpResource r;
  r.uri = asset.uri;
  r.name = asset.path;
  r.mimeType = asset.mimeType;
  r.size = asset.size >= 0 ? asset.size : -1;
  return r;
}

std::string mcpAssetSignature(const std::vector<McpAsset>& assets) {
  std::string out;
  for (const auto& a : assets) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{} {} {}", a.path, a.size, a.modifiedNanos);
  }
  return out;
}

bool mcpAssetIsText(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return false;
  return toValidUtf8(bytes) == bytes;
}

// ---- The catalogue -----------------------------------------------------------------------

McpAssets::McpAssets(std::string directory, std::chrono::nanoseconds window, Clock clock)
    : directory_(std::move(directory)),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void McpAssets::serve(McpServer& server, std::optional<McpResourceEntry> composition) {
  {
    std::scoped_lock guard(lock_);
    server_ = &server;
    // The composition guide, given by the catalogue, is the resource that always stays.
    composition_ = std::move(composition);
  }
  refresh();
  std::scoped_lock guard(lock_);
  // The first scan leaves the set alone when the folder is empty or missing.
  if (composition_) server_->addResource(composition_->resource, composition_->reader);
}

void McpAssets::refresh() {
  std::scoped_lock guard(lock_);
  if (!server_) return;
  auto now = clock_();
  if (checked_ && now - *checked_ < window_) return;
  checked_ = now;

  std::vector<McpAsset> found;
  auto walked = mcpAssetFiles(directory_);
  if (!walked) {
    if (!missing_) {
      mcpLog("Failed reading resources '{}': {}", directory_, walked.error().text());
      missing_ = true;
    }
  } else {
    missing_ = false;
    found = std::move(*walked);
  }
  std::string signature = mcpAssetSignature(found);
  if (signature == signature_) return;
  signature_ = std::move(signature);
  assets_ = std::move(found);
  replaceAll();
  mcpLog("MCP resources: {} file(s) of '{}' are served", assets_.size(), directory_);
}

bool McpAssets::refreshDue() {
  std::scoped_lock guard(lock_);
  return server_ && (!checked_ || clock_() - *checked_ >= window_);
}

void McpAssets::replaceAll() {
  std::vector<McpResourceEntry> entries;
  entries.reserve(assets_.size() + 1);
  for (const auto& asset : assets_) entries.push_back(McpResourceEntry{mcpAssetResource(asset), reader(asset)});
  // One replacement, so no listing ever sees the set without the composition resource.
  if (composition_) entries.push_back(*composition_);
  server_->replaceResources(std::move(entries));
}

std::string McpAssets::filePath(const McpAsset& asset) const { return pathJoin({directory_, asset.path}); }

McpResourceReader McpAssets::reader(const McpAsset& asset) const {
  return [directory = directory_, asset](const std::string&) -> Result<std::vector<McpResourceContents>> {
    auto data = readAssetFile(directory, asset.path);
    if (!data) return fail(wrapf(data.error(), "failed reading resource '{}' of '{}'", asset.path, directory));
    McpResourceContents c;
    c.uri = asset.uri;
    if (mcpAssetIsText(*data)) {
      c.mimeType = asset.mimeType;
      c.text = std::move(*data);
    } else {
      c.mimeType = asset.known ? asset.mimeType : "application/octet-stream";
      c.blob = base64(*data);
    }
    return std::vector<McpResourceContents>{std::move(c)};
  };
}

}  // namespace tandem
