/*
 * Removes a file of a project's media library together with its metadata row and thumbnails, and
 * builds the tool that offers this. The handler finds the project and checks the name, then does
 * the lookup, the removal and the notice to the website's clients in one mcpProjectWrite callback,
 * so that no other write queued there comes between them. Within it mcpMediaDeleteFile takes the
 * row, the file and the thumbnails in that order, and the counts it returns become the wording and
 * the fields of the answer.
 */
#include "mcp/media/media_delete.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/media/media_names.hpp"
#include "mcp/media/media_packets.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

// Where the extension of the name's last part starts (its dot), or npos.
size_t extensionDot(std::string_view name) {
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension, while "a.b/c.png"
  // has its dot at 5.
  size_t slash = name.rfind('/');
  size_t lastPart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot >= lastPart ? dot : std::string_view::npos;
}

// Removes one entry of an open folder as a plain remove does: a file, else an empty folder.
// Returns 0 or the errno that tells why not.
int removeAt(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return 0;
  int err = errno;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
  // ENOTDIR from the second attempt just says that the entry is no folder, so the error of the
  // first attempt is the telling one. Otherwise the second counts, such as ENOTEMPTY for a folder
  // with content. A missing entry gives ENOENT both times.
  if (errno != ENOTDIR) err = errno;
  return err;
}

}  // namespace

std::string mcpMediaSwappedExtension(std::string_view name, std::string_view ext) {
  // Replaces the last extension, "clip.mp4" with "png" giving "clip.png", or appends one where
  // there is none, "clip" giving "clip.png". `ext` comes without its dot.
  size_t dot = extensionDot(name);
  std::string out(dot == std::string_view::npos ? name : name.substr(0, dot));
  out += '.';
  out += ext;
  return out;
}

std::string mcpMediaLargeThumbnailName(std::string_view name) {
  size_t dot = extensionDot(name);
  // Without an extension the large name equals the plain one. mcpMediaDeleteThumbs then tries the
  // same name twice, and the second try meets ENOENT and is not counted.
  if (dot == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, dot)) + "_large" + std::string(name.substr(dot));
}

std::pair<std::string, std::string> mcpMediaThumbnailNames(const McpMediaFound& file) {
  // An image's thumbnail bears the image's own name, and that of another kind is a PNG: "logo.svg"
  // gives "logo.svg" and "logo_large.svg", a video "clip.mp4" gives "clip.png" and
  // "clip_large.png".
  std::string base = file.mediaType == "image" ? file.fileName : mcpMediaSwappedExtension(file.fileName, "png");
  std::string large = mcpMediaLargeThumbnailName(base);
  return {std::move(base), std::move(large)};
}

// Returns how many thumbnails were removed. Failures are logged and not returned, since the media
// file itself is already gone when mcpMediaDeleteFile gets here.
int mcpMediaDeleteThumbs(State& state, std::string_view domain, const McpMediaFound& file) {
  std::string thumbs = pathJoin({mcpMediaGalleryPath(state, domain), "thumbs"});
  // O_NOFOLLOW makes the open fail if `thumbs` is a symbolic link, and the removals go through
  // this descriptor, so they stay in the folder that was opened even if its path is changed
  // meanwhile.
  int fd = ::open(thumbs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A library without a `thumbs` folder ends here too, with nothing to remove and no log line.
  if (fd < 0) return 0;
  UniqueFd thumbsFd(fd);
  int removed = 0;
  auto [base, large] = mcpMediaThumbnailNames(file);
  for (const std::string* name : {&base, &large}) {
    int err = removeAt(thumbsFd.get(), *name);
    if (err == 0) {
      ++removed;
    } else if (err != ENOENT) {
      mcpLog("Failed deleting the thumbnail '{}' of media file '{}': {}", *name, file.fileName,
             Error::fromErrno(err, "remove " + pathJoin({thumbs, *name})));
    }
  }
  return removed;
}

// Each step runs only after the one before it succeeded, so a failed deletion of the row leaves
// the file and its thumbnails in place. The handler calls this from inside its own mcpProjectWrite
// for the same domain, so that function must accept nested calls.
Result<McpMediaDeleted> mcpMediaDeleteFile(State& state, std::string_view domain, const McpMediaFound& file) {
  return mcpProjectWrite(state, domain, [&]() -> Result<McpMediaDeleted> {
    auto db = openMcpProjectDB(state, domain);
    if (!db) return fail(db.error());
    McpMediaDeleted deleted;
    auto rows = db->exec("DELETE FROM `files` WHERE `id`=?", {file.fileName});
    if (!rows) return fail(wrapf(rows.error(), "failed deleting the metadata of '{}'", file.fileName));
    // No matching row is not an error: the file may have no metadata, and the answer then leaves
    // that note out.
    deleted.metadata = *rows > 0;
    // unlink does not follow a symbolic link at the path; it removes the link itself.
    if (::unlink(file.path.c_str()) != 0)
      return fail(
          wrapf(Error::fromErrno(errno, "remove " + file.path), "failed deleting media file '{}'", file.fileName));
    deleted.thumbnails = mcpMediaDeleteThumbs(state, domain, file);
    return deleted;
  });
}

McpCallResult mcpMediaDeletedResult(std::string_view domain, const McpMediaDeleted& deleted,
                                    const McpMediaFound& file) {
  std::vector<std::string> notes;
  if (deleted.metadata) notes.emplace_back("its metadata is deleted with it");
  if (deleted.thumbnails == 1) notes.emplace_back("its thumbnail is deleted with it");
  if (deleted.thumbnails > 1) notes.push_back(fmt::format("its {} thumbnails are deleted with it", deleted.thumbnails));
  // The first note is joined with a colon and later ones with commas: ": its metadata is deleted
  // with it, its 2 thumbnails are deleted with it". With no notes the sentence ends right after
  // "is deleted".
  std::string tail;
  for (const auto& note : notes) tail += (tail.empty() ? ": " : ", ") + note;

  OrderedJson record = OrderedJson::object();
  record["domain"] = domain;
  record["fileName"] = file.fileName;
  record["mediaType"] = file.mediaType;
  record["mimeType"] = file.mimeType;
  record["size"] = file.size;
  record["metadataDeleted"] = deleted.metadata;
  record["thumbnailsDeleted"] = deleted.thumbnails;
  return mcpStructuredResult(fmt::format("The media file '{}' of project '{}' ({}, {}, {} bytes) is deleted{}.",
                                         file.fileName, domain, file.mediaType, file.mimeType, file.size, tail),
                             std::move(record));
}

// The description tells clients that the row, the file and both thumbnails go together, and which
// names are refused. A change to mcpMediaDeleteFile or to the name rules has to be carried over to
// this text.
McpTool mcpMediaDeleteTool() {
  return mcpNewTool(
      "media.delete",
      {
          mcpDescription(
              "Removes a file of the media library of the project named by `loginHashOrSharedLink` - the "
              "`gallery` directory the builder keeps next to the project database - with the thumbnails and the "
              "metadata the builder keeps for it. `fileName` names the file the way `media.search` reports it, and "
              "it is the only argument of the tool's own: only a file the library lists can be removed, so a call "
              "that names a directory, a lock file an upload left behind, an empty file, a file of an extension "
              "the media library does not know or a name no file of the library holds is refused, and so is a "
              "name that is not the name of a file of the library at all (a path, a name that starts with a dot), "
              "whether or not a file of that name exists. The file is removed the way the builder's own media "
              "library removes one: its metadata row of the `files` table, the file itself, and the thumbnail of "
              "it together with the large variant of that thumbnail in the `thumbs` directory. The answer names "
              "the file, the project, its kind, its MIME type and its size, and what was removed with it."),
          mcpStringProperty("fileName",
                            "Name of the file of the media library to remove, for example \"logo.svg\", the way "
                            "`media.search` reports one. The name of a file of the library and nothing else: it "
                            "holds no path, because the library is one directory, and a name that starts with a dot "
                            "is refused.",
                            true),
          mcpHints({.destructive = true}),
      });
}

McpToolHandler mcpMediaDelete(State& state, McpStores& stores) {
  // The handler keeps references to the state and the stores, so both must outlive the registered
  // tool.
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) -> McpCallResult {
    auto project = mcpCallProject(state, stores, ctx, request);
    // The error side already holds a finished tool result, which is passed on as it is.
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    auto name = mcpMediaFileName(request.arguments);
    if (!name) return mcpErrorResult(name.error().text());
    // The lookup answers for the library as the removal finds it: on the website's writer, after
    // every write of it queued before.
    auto done = mcpProjectWrite(state, domain, [&]() -> Result<McpCallResult> {
      // Failures in here are turned into tool results and returned as values, so `done` holds a
      // value even when the deletion failed. The callback borrows `domain` and `name` from the
      // enclosing call, which waits for its result.
      auto file = findMcpMediaFile(state, domain, *name);
      if (!file) return mcpErrorFromStep("failed deleting media", &file.error());
      auto deleted = mcpMediaDeleteFile(state, domain, *file);
      if (!deleted) return mcpErrorFromStep("failed deleting media", &deleted.error());
      mcpMediaSweepGalleryOnce(mcpMediaGalleryPath(state, domain));
      mcpLog("MCP client deleted media: {} ({}, {} bytes)", domain, file->fileName, file->size);
      // By now the file is gone, so a failed notice must say so; a plain failure would invite the
      // client to repeat a deletion that can no longer find its file.
      if (auto sent = sendMcpMediaChange(state, domain, file->fileName, "remove"); !sent)
        return mcpErrorFromStep(
            fmt::format("media file '{}' is deleted, the clients of the website are not told about it", file->fileName),
            &sent.error());
      return mcpMediaDeletedResult(domain, *deleted, *file);
    });
    // Reached when mcpProjectWrite itself reports an error in place of the callback's result.
    if (!done) return mcpErrorFromStep("failed deleting media", &done.error());
    return std::move(*done);
  };
}

}  // namespace tandem
