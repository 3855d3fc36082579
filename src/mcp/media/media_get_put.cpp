/*
 * Carries single files between a project's gallery and tool calls, base64 encoded in both
 * directions. Reading loads the whole file within the size limit and picks the form of the answer
 * from the file's kind. Writing checks and decodes the arguments first and only then enters the
 * website's writer, where the file, its metadata row and the packet to the clients follow in that
 * order. A failure in a later step leaves the earlier ones in place, and the answer says what is
 * done. Both handlers hold references to the state and the stores, which must outlive them.
 */
#include "mcp/media/media_get_put.hpp"

#include "base/url.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/media/media_base64.hpp"
#include "mcp/media/media_meta.hpp"
#include "mcp/media/media_names.hpp"
#include "mcp/media/media_packets.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

// The parameter is unsigned so that bytes from 0x80 up compare as 128 to 255 and end in `default`.
// Comparing ASCII ranges keeps the result independent of the locale. "/", "%", "?" and "#" are not
// kept, since inside a URI they would end the segment or begin an escape.
bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Shared by the `fileName` argument of both tools, so the rule is worded the same in each.
constexpr std::string_view fileNameNote =
    "The name of a file of the library and nothing else: it holds no path, because the library is one "
    "directory, and a name that starts with a dot is refused.";

}  // namespace

// percentEncode asks its callback which bytes to escape, hence the negation. It works on bytes and
// not on characters: "my plan.pdf" gives "my%20plan.pdf", and an "é" in UTF-8 gives "%C3%A9".
std::string mcpMediaPathSegment(std::string_view name) {
  return percentEncode(name, [](unsigned char c) { return !keptInSegment(c); });
}

// Needs `file.content` filled, so the record has to come from findMcpMediaContent;
// findMcpMediaFile leaves the content empty. The sentence states the size of the file itself,
// while the base64 text is about a third longer: 300 bytes become 400 characters.
McpCallResult mcpMediaGetResult(std::string_view domain, const McpMediaFound& file) {
  std::string sentence = fmt::format("The media file '{}' of project '{}' ({}, {}, {} bytes).", file.fileName, domain,
                                     file.mediaType, file.mimeType, file.size);
  std::string data = mcpMediaBase64Encode(file.content);
  if (file.mediaType == "image") return mcpImageResult(std::move(sentence), std::move(data), file.mimeType);
  if (file.mediaType == "audio") return mcpAudioResult(std::move(sentence), std::move(data), file.mimeType);
  // Kinds other than image and audio, such as a video or a document, are answered as an embedded
  // resource. The name is escaped in its URI, the domain goes in as it is.
  McpResourceContents contents;
  contents.uri = fmt::format("media://{}/{}", domain, mcpMediaPathSegment(file.fileName));
  contents.mimeType = file.mimeType;
  contents.blob = std::move(data);
  return mcpEmbeddedResourceResult(std::move(sentence), std::move(contents));
}

// The limit in the description is the one at the time the tool is built, while the handler reads
// the limit again on each call.
McpTool mcpMediaGetTool(State& state) {
  return mcpNewTool(
      "media.get",
      {
          mcpDescription(fmt::format(
              "Returns the content of one file of the media library of the project named by "
              "`loginHashOrSharedLink` - the `gallery` directory the builder keeps next to the project database. "
              "`fileName` is the name of the file the way `media.search` reports one, and it is the only argument "
              "of the tool's own: a name that holds a path names no file (`thumbs/beach.jpg` is the thumbnail of "
              "a picture and not a file of the library), and a name that starts with a dot is refused as a file "
              "the library hides, both whether or not a file of that name exists. Only a file `media.search` "
              "lists can be read: a directory, a lock file an upload left behind, an empty file and a file of an "
              "extension the media library does not know answer the way a name no file of the library holds "
              "does. The file comes back by its kind: an image as an image, an audio file as audio, and every "
              "other file (a video, a font, a document) as a resource embedded in the answer, each with the "
              "file's MIME type and a sentence in front that names the file, the project, its kind and its size. "
              "The whole of the file is carried by the answer, so a file larger than the {} MB of option "
              "'maxMediaFileDownloadSize' is refused instead of being answered in part.",
              mcpMediaLimitMb(state))),
          mcpStringProperty("fileName",
                            "Name of the file of the media library to return, for example \"logo.svg\". " +
                                std::string(fileNameNote),
                            true),
          mcpHints({.readOnly = true, .idempotent = true}),
      });
}

McpToolHandler mcpMediaGet(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) -> McpCallResult {
    auto project = mcpCallProject(state, stores, ctx, request);
    // The error side is a finished answer for the client and not an `Error`, so it is returned
    // without wrapping.
    if (!project) return std::move(project.error());
    auto name = mcpMediaFileName(request.arguments);
    if (!name) return mcpErrorResult(name.error().text());
    // An unknown name, a file over the limit and a failed read all arrive here as one error, so
    // the log line below is written only for a file that was really read.
    auto file = findMcpMediaContent(state, project->domain, *name);
    if (!file) return mcpErrorFromStep("failed reading media", &file.error());
    mcpLog("MCP client read media: {} ({}, {} bytes)", project->domain, file->fileName, file->size);
    return mcpMediaGetResult(project->domain, *file);
  };
}

// Hinted as destructive because a file of the same name is replaced, and as idempotent because the
// bytes travel in the call: repeating it leaves the same file.
McpTool mcpMediaPutTool(State& state) {
  return mcpNewTool(
      "media.put",
      {
          mcpDescription(
              mcpMediaFileNote() +
              fmt::format(
                  "Writes a file into the media library of the project named by `loginHashOrSharedLink` - the "
                  "`gallery` directory the builder keeps next to the project database. `fileName` is the name the "
                  "file is stored under and `fileContent` the file itself, base64 encoded, which is how a file "
                  "travels in a call. The name is normalized the way the builder's own upload normalizes one: the "
                  "characters of a path are taken out of it, everything but a letter, a digit, an underscore, a "
                  "hyphen, a dot and a space goes with them, and a name that starts with a dot is refused, because "
                  "those are the files the media library hides. What is left has to be a name the library holds: "
                  "an extension of one of the kinds it knows. A file the library already holds under that name is "
                  "replaced, the way an upload replaces one, and a file larger than the {} MB of option "
                  "'maxMediaFileDownloadSize' is refused. `title`, `description` and `tags` are optional metadata, "
                  "written into the `files` table of the project database the way the builder's own media library "
                  "writes them, and a file written without any of them gets no row at all. The answer names the "
                  "file the library holds now - which is the name the call asked for, normalized - with its kind, "
                  "its MIME type and its size in bytes.",
                  mcpMediaLimitMb(state))),
          mcpStringProperty("fileName",
                            "Name the file of the media library is written under, for example \"hero.jpg\". " +
                                std::string(fileNameNote),
                            true),
          mcpStringProperty("fileContent",
                            "Content of the file, base64 encoded, for example \"iVBORw0KGgo=\" for a small PNG file. "
                            "The file may be up to the limit of option 'maxMediaFileDownloadSize' large, and a file "
                            "of no bytes is refused, because the media library does not list one.",
                            true),
          mcpStringProperty("title",
                            "Optional title of the file, saved in the `files` table of the project database. On a "
                            "multilingual website it may be an object that maps a language to its title, for "
                            "example {\"en\": \"Hero\", \"de\": \"Held\"}."),
          mcpStringProperty("description",
                            "Optional description of the file, saved in the `files` table of the project database "
                            "the way the title is, a text or a map of languages to texts."),
          mcpValuesArgument("tags",
                            "Optional tags of the file, one or more of them, saved in the `files` table of the "
                            "project database."),
          mcpHints({.destructive = true, .idempotent = true}),
      });
}

// The name, the metadata, the content and its size are checked in this order before the gallery is
// touched, so a refused call leaves it unchanged. The file is held in memory as a whole, unlike in
// media.download, which streams it.
McpToolHandler mcpMediaPut(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) -> McpCallResult {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    auto name = mcpMediaNameFrom(request.arguments, "fileName");
    if (!name) return mcpErrorResult(name.error().text());
    auto metadata = mcpMediaMetadataFrom(request.arguments);
    if (!metadata) return mcpErrorResult(metadata.error().text());
    auto bytes = mcpMediaFileContent(request.arguments);
    if (!bytes) return mcpErrorResult(bytes.error().text());
    // Read once, so the check below and the writer's own check use the same number throughout the
    // call.
    const int64_t limit = state.mediaDownloadLimit();
    const auto size = static_cast<int64_t>(bytes->size());
    // A file of exactly `limit` bytes passes: with a limit of 1,048,576 the first size refused is
    // 1,048,577. The writer would refuse it too, but only within the website's write and after
    // creating a temporary file.
    if (size > limit) return mcpErrorResult(mcpMediaTooLargeRefusal(*name, size, limit).text());
    if (size == 0)
      return mcpErrorResult(fmt::format(
          "argument '{}' holds no content: a file of no bytes is no file the media library lists", "fileContent"));

    McpMediaTarget target = mcpMediaTargetOf(*name);
    std::string gallery = mcpMediaGalleryPath(state, domain);
    // The rename and the metadata row are one write of the website, so of two writes of one name
    // the later one stands, file and row alike.
    auto done = mcpProjectWrite(
        state, domain,
        [&]() -> Result<McpCallResult> {
          // Asked before the write, because afterwards a regular file of that name is there in
          // either case.
          bool replaced = mcpMediaReplacesFile(gallery, target.fileName);
          auto written = mcpMediaWriteFile(gallery, *bytes, limit, target);
          if (!written) return mcpErrorFromStep("failed writing media", &written.error());
          // The file is in place; the bytes are no longer needed for the rest of the call.
          std::string().swap(*bytes);
          mcpMediaSweepGalleryOnce(gallery);

          // When the row fails the file stays, and neither the log line nor the packet follows.
          if (auto meta = mcpMediaWriteMetadata(state, domain, target, *metadata); !meta)
            return mcpErrorFromStep(fmt::format("media file '{}' is written, its metadata is not", target.fileName),
                                    &meta.error());
          // The size comes from `*written`, because `*bytes` was emptied above.
          mcpLog("MCP client wrote media: {} ({}, {} bytes)", domain, target.fileName, *written);
          // Sent last, so the clients hear of the file only once the file and its metadata are
          // both dealt with.
          if (auto sent = sendMcpMediaChange(state, domain, target.fileName, mcpMediaWrittenAction(replaced)); !sent)
            return mcpErrorFromStep(
                fmt::format("media file '{}' is written, the clients of the website are not told about it",
                            target.fileName),
                &sent.error());
          return mcpMediaWrittenResult(domain, *written, target, *metadata);
        });
    // Only a failure of mcpProjectWrite itself, or one it hands on as an error, is worded here.
    if (!done) return mcpErrorFromStep("failed writing media", &done.error());
    return std::move(*done);
  };
}

}  // namespace tandem
