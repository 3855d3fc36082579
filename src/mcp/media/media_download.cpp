/*
 * Brings a remote file into a project's gallery in two steps: the body is first streamed into a
 * temporary file, and a short store step then renames that file to its final name. The handler
 * checks the arguments and the session's quota, runs the slow step outside the website's writer,
 * and does the rename, the metadata row and the change packet inside it. The record returned by
 * the first step owns the temporary file, so dropping the record before the store removes that
 * file. The quota is asked before the fetch and told afterwards about failures that earn a
 * penalty.
 */
#include "mcp/media/media_download.hpp"

#include <array>

#include "base/duration.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp/media/media_library.hpp"
#include "mcp/media/media_meta.hpp"
#include "mcp/media/media_packets.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"
#include "server/state.hpp"

namespace tandem {

namespace {

// Bounds one read, and so the buffer used here whatever the size of the file. With reads that fill
// it, 150,000 bytes pass as 65,536, 65,536 and 18,928 bytes.
constexpr size_t chunkBytes = 64 * 1024;

Error emptyAnswer(const Url& url) {
  return Error(fmt::format("'{}' serves a file of no bytes, and a file of no bytes is no file the media library lists",
                           mcpMediaUrlText(url)));
}

// The penalty, the quota and the size limit are formatted in when the tool is built, so the text
// keeps the values the state had at that moment.
std::string ownDescription(State& state) {
  return fmt::format(
      "Downloads a file of an http or https URL into the media library of the project named by "
      "`loginHashOrSharedLink` - the `gallery` directory the builder keeps next to the project database. "
      "`downloadFromUrl` is the URL the file is taken from and `saveAsFileName` the name it is stored under. "
      "Only a URL of the public internet is followed: a host of this machine or of a network around it - "
      "`localhost`, `127.0.0.1`, `192.168.x.x`, `[::1]`, a name of one part - is refused, and only http and https "
      "URLs are accepted. The file is stored under the name of the kind the URL serves (a picture served as "
      "`image/png` is stored as a `.png` file, the way the builder's own upload rewrites the extension of an image "
      "it is given). A URL that answers with an HTTP error such as 404 or 403, or serves a file of a kind the "
      "library does not hold, is refused and refuses this session the tool for {} seconds, so a URL that does not "
      "serve a file of the library is not asked again and again. A session may download {} files within a minute "
      "(option 'maxMediaFileDownloadsPerMinute'), and a file larger than the {} MB of option "
      "'maxMediaFileDownloadSize' is refused. `title`, `description` and `tags` are the metadata the file is saved "
      "with, the way the ones of `media.put` are.",
      McpMediaDownloadStore::penalty.count(), state.mediaDownloadsPerMinute(), mcpMediaLimitMb(state));
}

}  // namespace

// A failure goes out through `error` with `file` left empty; `file` is filled only once the last
// byte is appended. The limit goes to the fetch and to the writer, and the writer counts the bytes
// that really arrive.
McpMediaDownloaded mcpMediaDownloadFile(const McpMediaNet& net, const McpMediaCancelled& cancelled, State& state,
                                        const std::string& domain, const Url& url, McpMediaTarget target) {
  McpMediaDownloaded out;
  out.target = std::move(target);
  int64_t limit = state.mediaDownloadLimit();
  auto answer = mcpMediaFetch(net, url, limit, cancelled);
  if (!answer) {
    out.error = answer.error();
    return out;
  }
  // The extension has to be settled before the writer begins, because the writer keeps its own
  // copy of the target and renames to the name in it. An asked "logo.jpg" served as a png goes on
  // as "logo.png".
  out.target = out.target.withExtension(answer->extension);
  // The name the file is stored under passes the tests the asked name passed: a lock-file shape
  // would be a file that no tool lists, reads or removes.
  if (out.target.fileName != out.target.askedName)
    if (auto refused = mcpMediaNameRefusal(out.target.fileName, "saveAsFileName"); !refused) {
      out.error = refused.error();
      return out;
    }
  out.gallery = mcpMediaGalleryPath(state, domain);
  const std::string& gallery = out.gallery;

  auto readFailed = [&](const Error& cause) {
    return wrapf(cause, "failed writing media file '{}'", out.target.fileName);
  };
  std::string chunk(chunkBytes, '\0');
  // The first bytes come before the write begins: an answer of no bytes leaves the gallery as it was.
  auto first = answer->body->read(chunk.data(), chunk.size());
  if (!first) {
    out.error = readFailed(first.error());
    return out;
  }
  if (*first == 0) {
    out.error = emptyAnswer(url);
    return out;
  }
  // From here on an early return destroys `writer`, whose destructor deletes the temporary file,
  // so the error paths of the loop need no cleanup of their own.
  auto writer = McpMediaFileWriter::begin(gallery, limit, out.target);
  if (!writer) {
    out.error = writer.error();
    return out;
  }
  // Starts with the chunk already read above and ends at the first read of zero bytes. A read may
  // fill only part of the buffer, so an append takes just the `n` bytes of the last read.
  for (size_t n = *first; n > 0;) {
    if (auto st = writer->append(std::string_view(chunk.data(), n)); !st) {
      out.error = st.error();
      return out;
    }
    auto next = answer->body->read(chunk.data(), chunk.size());
    if (!next) {
      out.error = readFailed(next.error());
      return out;
    }
    n = *next;
  }
  out.written = writer->written();
  // The move hands over the temporary file: the emptied `writer` has no name left, so its
  // destructor deletes nothing.
  out.file.emplace(std::move(*writer));
  return out;
}

// Works once per record. `file` is reset after the commit whether that succeeded or not, so a
// second call, or a call for a download that failed, ends in the "already closed" error.
Status mcpMediaStoreDownload(McpMediaDownloaded& done) {
  if (!done.file) return failf("failed writing media file '{}': the file is already closed", done.target.fileName);
  // Has to be asked before the commit: after the rename a regular file of that name is there in
  // either case.
  done.replaced = mcpMediaReplacesFile(done.gallery, done.target.fileName);
  auto written = done.file->commit();
  done.file.reset();
  if (!written) return fail(written.error());
  done.written = *written;
  // The result of the sweep is ignored, because the new file is already in place and a leftover
  // that cannot be removed is no failure of this download.
  mcpMediaSweepGalleryOnce(done.gallery);
  return {};
}

McpTool mcpMediaDownloadTool(State& state) {
  return mcpNewTool(
      "media.download",
      {
          mcpDescription(mcpMediaFileNote() + ownDescription(state)),
          mcpStringProperty("saveAsFileName",
                            "Name the file of the media library is stored under, for example \"logo.png\". Its "
                            "extension is the kind of the file, and a file the URL serves of another kind is stored "
                            "under the extension of the kind it really is: the name of a file of the library and "
                            "nothing else, so it holds no path and does not start with a dot.",
                            true),
          mcpStringProperty("downloadFromUrl",
                            "URL the file is downloaded from, for example \"https://images.example.com/logo.png\". "
                            "http and https URLs of the public internet only: a URL of this machine or of a network "
                            "around it is refused.",
                            true),
          mcpStringProperty("title",
                            "Optional title of the file, saved in the `files` table of the project database, a text "
                            "or a map of languages to texts."),
          mcpStringProperty("description",
                            "Optional description of the file, saved in the `files` table of the project database, a "
                            "text or a map of languages to texts."),
          mcpValuesArgument("tags",
                            "Optional tags of the file, one or more of them, saved in the `files` table of the "
                            "project database."),
          mcpHints({.destructive = true, .openWorld = true}),
      });
}

// The handler keeps references to `state` and `stores` and a pointer to the quota, so all of them
// must outlive it.
McpToolHandler mcpMediaDownload(State& state, McpStores& stores, McpMediaDownloadSetup setup) {
  if (!setup.store) setup.store = &stores.mediaDownloads;
  return [&state, &stores, setup = std::move(setup)](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    auto name = mcpMediaNameFrom(request.arguments, "saveAsFileName");
    if (!name) return mcpErrorResult(name.error().text());
    auto metadata = mcpMediaMetadataFrom(request.arguments);
    if (!metadata) return mcpErrorResult(metadata.error().text());
    auto url = mcpMediaSource(request.arguments, setup.net.addressAllowed);
    if (!url) return mcpErrorResult(url.error().text());
    auto session = mcpSessionId(ctx);
    if (!session) return mcpErrorResult(session.error().text());
    // The quota is asked last, after name, metadata, URL and session have passed, so a call with
    // bad arguments never reaches it.
    if (auto permitted = setup.store->permit(*session, setup.now()); !permitted)
      return mcpErrorResult(permitted.error().text());

    std::string shown = mcpMediaUrlText(*url);
    // Shared by the fetch, the store step and the write as a whole. Only a cause that
    // mcpMediaPenalised accepts is passed to the quota; the client is given the cause either way.
    auto failed = [&](const Error& cause) {
      if (mcpMediaPenalised(cause)) {
        auto penalty = setup.store->fail(*session, setup.now());
        mcpLog("MCP client download failed: {} (from '{}', '{}' is refused for {})", domain, shown, "media.download",
               formatDuration(penalty));
      } else {
        mcpLog("MCP client download failed: {} (from '{}': {})", domain, shown, cause);
      }
      return mcpErrorFromStep("failed downloading media", &cause);
    };
    // The fetch, up to two minutes, runs outside the website's writer; only the rename into the
    // gallery, the metadata row and the packet are one write of it.
    auto done = mcpMediaDownloadFile(setup.net, [&ctx] { return ctx.isCancelled(); }, state, domain, *url,
                                     mcpMediaTargetOf(*name));
    if (done.error) return failed(*done.error);
    // If this write fails before the callback runs, `done` still owns the temporary file and
    // removes it when the handler returns. Failures after the rename come back as finished answers
    // saying that the file is written, because the rename is not undone.
    auto stored = mcpProjectWrite(state, domain, [&]() -> Result<McpCallResult> {
      if (auto st = mcpMediaStoreDownload(done); !st) return failed(st.error());
      if (auto st = mcpMediaWriteMetadata(state, domain, done.target, *metadata); !st)
        return mcpErrorFromStep(fmt::format("media file '{}' is written, its metadata is not", done.target.fileName),
                                &st.error());
      mcpLog("MCP client downloaded media: {} ({}, {} bytes from '{}')", domain, done.target.fileName, done.written,
             shown);
      if (auto st = sendMcpMediaChange(state, domain, done.target.fileName, mcpMediaWrittenAction(done.replaced)); !st)
        return mcpErrorFromStep(
            fmt::format("media file '{}' is written, the clients of the website are not told about it",
                        done.target.fileName),
            &st.error());
      return mcpMediaWrittenResult(domain, done.written, done.target, *metadata);
    });
    // Reached when mcpProjectWrite itself fails; what goes wrong inside the callback is already an
    // answer and leaves through the line below.
    if (!stored) return failed(stored.error());
    return std::move(*stored);
  };
}

void mcpRegisterMediaDownloadTool(McpServer& server, State& state, McpStores& stores) {
  // The quota gets the number that the description states, and gets it before the tool is added.
  stores.mediaDownloads.setLimit(state.mediaDownloadsPerMinute());
  mcpAddTool(server, mcpMediaDownloadTool(state), mcpMediaDownload(state, stores));
}

}  // namespace tandem
