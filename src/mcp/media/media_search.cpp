#include "mcp/media/media_search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "base/warm_pool.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/media_kinds.hpp"
#include "mcp/media/media_library.hpp"
#include "mcp/media/media_names.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"
#include "server/data_layout.hpp"

namespace tandem {
namespace {

// The gallery's entries in name order, read through one descriptor that stays open for the
// status reads; none when it is missing.
struct GalleryRead {
  UniqueFd fd;
  std::vector<FolderEntry> entries;
  bool missing = false;
};

Result<GalleryRead> readGallery(const std::string& gallery) {
  GalleryRead out;
  auto opened = openFolderToList(gallery);
  if (!opened) {
    if (const Error* sys = opened.error().find(ErrorKind::system); sys && sys->code() == ENOENT) {
      out.missing = true;
      return out;
    }
    return fail(wrapf(opened.error(), "failed reading media library '{}'", gallery));
  }
  out.fd = std::move(*opened);
  auto entries = listFolderEntries(out.fd.get(), gallery);
  if (!entries) return fail(wrapf(entries.error(), "failed reading media library '{}'", gallery));
  out.entries = std::move(*entries);
  return out;
}

// The status of a gallery entry, as far as the listing needs it; the statuses are read in a
// pass of their own, where a run of status reads goes faster than one read between the other
// work of each entry.
struct EntryStatus {
  int error = -1;  // -1: not read, no library file by its name alone; 0: read; else the errno
  mode_t mode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
};

// A large gallery's status reads are shared with up to three idle threads of the MCP pool: each
// read is a system call of a few microseconds that waits on nothing, and thousands of them are
// most of a listing. A small gallery is read on the calling thread, where waking a helper would
// cost more than it saves.
constexpr size_t spreadStatusesFrom = 256;
constexpr size_t statusesPerRun = 64;
constexpr size_t statusHelpers = 3;

// Folders, hidden and lock-shaped names are no library files, whatever their status.
bool listedByName(const FolderEntry& entry) {
  return entry.type != DT_DIR && entry.name.front() != '.' && !mcpMediaHasLockShape(entry.name);
}

// The entry's own status (a link is not followed), for an entry listed by its name.
EntryStatus statusOf(int galleryFd, const FolderEntry& entry) {
  EntryStatus out;
  if (!listedByName(entry)) return out;
  struct stat st {};
  if (::fstatat(galleryFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.error = errno;
    return out;
  }
  out.error = 0;
  out.mode = st.st_mode;
  out.size = st.st_size;
  out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return out;
}

// The entry test: besides the names, unreadable, empty and unknown-extension entries are no
// library files. The entry's name and its metadata are moved into the library file `out`, which
// is filled only for a library file: each is read once, and written once in its place in the
// listing.
bool mcpMediaEntryFrom(const std::string& gallery, FolderEntry& entry, const EntryStatus& status, McpMediaMeta* meta,
                       McpMediaEntry& out) {
  if (status.error < 0) return false;
  if (status.error > 0) {
    mcpLog("Failed reading media file '{}': {}", entry.name,
           Error::fromErrno(status.error, "lstat " + gallery + "/" + entry.name));
    return false;
  }
  if (S_ISDIR(status.mode)) return false;  // a file system that gave no entry type
  if (status.size == 0) return false;
  std::string ext = mcpMediaExtension(entry.name);
  std::string_view kind = mcpMediaKindOf(ext);
  if (kind.empty()) return false;
  out.name = std::move(entry.name);
  out.extension = std::move(ext);
  out.mediaType = std::string(kind);
  out.size = status.size;
  out.modifiedNs = status.modifiedNs;
  if (meta) out.meta = std::move(*meta);
  return true;
}

bool holdsLowered(std::string_view text, std::string_view loweredFragment) {
  return toLower(text).find(loweredFragment) != std::string::npos;
}

}  // namespace

Result<std::string> mcpMediaTextArgument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::string();
  auto it = arguments.find(std::string(name));
  if (it == arguments.end()) return std::string();
  if (!it->is_string()) return failf("argument '{}' must be a string", name);
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

Result<std::vector<std::string>> mcpMediaArgumentValues(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::vector<std::string>{};
  auto it = arguments.find(std::string(name));
  if (it == arguments.end()) return std::vector<std::string>{};
  return mcpArgumentValues(name, *it);
}

std::vector<std::string> mcpMediaLowered(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(toLower(trimSpace(t)));
  return out;
}

Result<McpMediaFilter> mcpMediaFilterFrom(const Json& arguments) {
  McpMediaFilter f;
  auto fileName = mcpMediaTextArgument(arguments, "fileName");
  if (!fileName) return fail(fileName.error());
  // The fragments and tags are lowered once here, not again for every file of the gallery.
  f.fileName = toLower(*fileName);
  auto metaText = mcpMediaTextArgument(arguments, "metaText");
  if (!metaText) return fail(metaText.error());
  f.metaText = toLower(*metaText);
  auto kinds = mcpMediaArgumentValues(arguments, "mediaType");
  if (!kinds) return fail(kinds.error());
  if (!kinds->empty()) {
    auto extensions = mcpMediaExtensionsOf(mcpMediaLowered(*kinds));
    if (!extensions) return fail(extensions.error());
    f.extensions = std::move(*extensions);
  }
  auto tags = mcpMediaArgumentValues(arguments, "tags");
  if (!tags) return fail(tags.error());
  for (auto& t : *tags)
    if (!t.empty()) f.tags.insert(toLower(trimSpace(t)));
  return f;
}

bool mcpMediaMetaHasText(const McpMediaMeta& meta, std::string_view fragment) {
  for (const auto* value : {&meta.title, &meta.description}) {
    if (!*value) continue;
    const Json& v = **value;
    if (v.is_string() && holdsLowered(v.get_ref<const std::string&>(), fragment)) return true;
    if (v.is_object())
      for (const auto& [key, item] : v.items())
        if (item.is_string() && holdsLowered(item.get_ref<const std::string&>(), fragment)) return true;
  }
  return false;
}

bool mcpMediaTagsMatch(const std::vector<std::string>& stored, const std::unordered_set<std::string>& filter) {
  if (filter.empty()) return true;
  for (const auto& s : stored)
    if (filter.contains(toLower(s))) return true;
  return false;
}

bool mcpMediaMatches(const McpMediaFilter& filter, const McpMediaEntry& entry) {
  if (!filter.fileName.empty() && !holdsLowered(entry.name, filter.fileName)) return false;
  if (!filter.extensions.empty() &&
      std::find(filter.extensions.begin(), filter.extensions.end(), entry.extension) == filter.extensions.end())
    return false;
  if (!filter.metaText.empty() && !mcpMediaMetaHasText(entry.meta, filter.metaText)) return false;
  return mcpMediaTagsMatch(entry.meta.tags, filter.tags);
}

Result<McpMediaListing> findMcpMedia(State& state, std::string_view domain, const McpMediaFilter& filter) {
  if (runeCount(domain) < 2) return failf("invalid project domain '{}'", domain);
  std::string gallery = mcpMediaGalleryPath(state, domain);
  McpMediaListing listing;
  if (isFallbackDataPath(gallery)) return listing;
  auto read = readGallery(gallery);
  if (!read) return fail(read.error());
  if (read->missing) return listing;

  auto metas = findMcpMediaMeta(state, domain);
  if (!metas) return fail(metas.error());

  std::vector<EntryStatus> statuses(read->entries.size());
  auto readStatuses = [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) statuses[k] = statusOf(read->fd.get(), read->entries[k]);
  };
  if (statuses.size() < spreadStatusesFrom)
    readStatuses(0, statuses.size());
  else
    runSpread(mcpBlockingPool(), statuses.size(), statusesPerRun, statusHelpers, readStatuses);
  std::vector<McpMediaEntry> matched;
  matched.reserve(read->entries.size());
  for (size_t k = 0; k < read->entries.size(); ++k) {
    FolderEntry& entry = read->entries[k];
    auto meta = metas->find(entry.name);
    McpMediaEntry& file = matched.emplace_back();
    if (!mcpMediaEntryFrom(gallery, entry, statuses[k], meta == metas->end() ? nullptr : &meta->second, file) ||
        !mcpMediaMatches(filter, file))
      matched.pop_back();
  }
  // The entries stay where they are; only their places are sorted, and only as far as the cap.
  std::vector<const McpMediaEntry*> order;
  order.reserve(matched.size());
  for (const auto& m : matched) order.push_back(&m);
  auto newerFirst = [](const McpMediaEntry* a, const McpMediaEntry* b) {
    if (a->modifiedNs != b->modifiedNs) return a->modifiedNs > b->modifiedNs;
    return a->name < b->name;
  };
  size_t kept = std::min(order.size(), mcpMediaSearchMax);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end(), newerFirst);
  listing.truncated = order.size() > mcpMediaSearchMax;
  listing.files.reserve(kept);
  for (size_t k = 0; k < kept; ++k) listing.files.push_back(std::move(*const_cast<McpMediaEntry*>(order[k])));
  return listing;
}

void appendMcpMediaFile(std::string& out, const McpMediaEntry& entry) {
  using namespace std::chrono;
  auto optionalValue = [&](const std::optional<Json>& value) {
    if (value)
      appendJson(out, *value);
    else
      out += "null";
  };
  out += R"({"fileName":)";
  appendJsonString(out, entry.name);
  out += R"(,"mediaType":)";
  appendJsonString(out, entry.mediaType);
  out += R"(,"size":)";
  out += std::to_string(entry.size);
  out += R"(,"modified":)";
  appendJsonString(
      out, localTimestamp(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(entry.modifiedNs)))));
  out += R"(,"title":)";
  optionalValue(entry.meta.title);
  out += R"(,"description":)";
  optionalValue(entry.meta.description);
  out += R"(,"tags":[)";
  for (size_t k = 0; k < entry.meta.tags.size(); ++k) {
    if (k) out += ',';
    appendJsonString(out, entry.meta.tags[k]);
  }
  out += "]}";
}

McpTool mcpMediaSearchTool() {
  return mcpNewTool(
      "media.search",
      {
          mcpDescription(
              mcpMediaFileNote() +
              fmt::format(
                  "Lists the files of the media library of the project named by `loginHashOrSharedLink` - the "
                  "`gallery` directory the builder keeps next to the project database - with the metadata the "
                  "builder saved for them, the newest file first. `fileName` searches the name of a file for a "
                  "fragment of text, `mediaType` lists only the files of the given types, and `metaText` and "
                  "`tags` search the metadata of a file: its title and its description, and its tags. Every "
                  "argument narrows the listing down and none of them is required - without one the whole media "
                  "library is listed. A media type is `image`, `video`, `audio`, `font` or `document`, and "
                  "several of them can be asked for at once. At most {} files are returned, and a listing that "
                  "matched more is reported as truncated.",
                  mcpMediaSearchMax)),
          mcpStringProperty("fileName",
                            "Fragment of the name of a file to list, for example `logo`. The name of a file is "
                            "searched case insensitively, and any part of it matches."),
          mcpValuesArgument("mediaType",
                            "Type of the files to list: `image`, `video`, `audio`, `font` or `document`. Several "
                            "of them can be asked for at once, and a file is listed when its extension is one of "
                            "their extensions."),
          mcpStringProperty("metaText",
                            "Fragment of text the title and the description of the metadata of a file are "
                            "searched for, case insensitively."),
          mcpValuesArgument("tags",
                            "Tags of the metadata of a file to list it by. A file is listed when its metadata "
                            "holds at least one of them, as a whole tag."),
          mcpHints({.readOnly = true, .idempotent = true}),
      });
}

McpToolHandler mcpMediaSearch(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) -> McpCallResult {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    auto filter = mcpMediaFilterFrom(request.arguments);
    if (!filter) return mcpErrorResult(filter.error().text());
    auto listing = findMcpMedia(state, project->domain, *filter);
    if (!listing) return mcpErrorFromStep("failed searching media", &listing.error());
    mcpLog("MCP client searched media: {} ({} files{})", project->domain, listing->files.size(),
           mcpTruncatedNote(listing->truncated, mcpMediaSearchMax));

    // The record is written once, as writeJson writes its value: domain, count, truncated when
    // it is, files as appendMcpMediaFile writes each.
    std::string text = R"({"domain":)";
    appendJsonString(text, project->domain);
    text += R"(,"count":)";
    text += std::to_string(listing->files.size());
    if (listing->truncated) text += R"(,"truncated":true)";
    text += R"(,"files":[)";
    for (size_t k = 0; k < listing->files.size(); ++k) {
      if (k) text += ',';
      appendMcpMediaFile(text, listing->files[k]);
    }
    text += "]}";
    return mcpStructuredOnlyResultOfText(std::move(text));
  };
}

}  // namespace tandem
