/*
 * Runs the handler made by mcpMediaDownload against a loopback HTTP server and a fixture website,
 * then checks the reply text, the gallery files, the packets and the log lines. The fixture owns
 * the store and the time the handler reads, so a test moves `now` by hand to reach the end of a
 * block or a wait. The tests pin down an order: arguments are checked first, then block and quota,
 * then the file is fetched, then what was served is checked, and the gallery is written last.
 * Failures split into those that block the session for a while and those that only return an
 * error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "loopback_http.hpp"
#include "mcp/media/media_download.hpp"
#include "mcp/presence.hpp"
#include "mcp/projects.hpp"
#include "mcp/mcp_stores.hpp"
#include "project_fixture.hpp"
#include "test_util.hpp"

using namespace tandem;
using namespace std::chrono;
using tandem::testutil::BuilderFixture;
using tandem::testutil::httpAnswer;
using tandem::testutil::LoopbackHttp;
using tandem::testutil::McpLines;
using tandem::testutil::PacketCapture;
using tandem::testutil::requestPath;

namespace {

const std::string site = "dl.example";
const McpMediaClock::time_point t0 = McpMediaClock::time_point{} + 1000h;

// Answers by path alone, and an unlisted path gets a 404, which the penalty test uses. "/big" and
// "/big-stream" send the same 1048577 bytes, one more than 1 MB (1048576), and differ only in the
// last argument of httpAnswer; the tests expect a different refusal text for the two.
void route(const std::string& head, const std::function<bool(std::string_view)>& send) {
  std::string path = requestPath(head);
  if (path == "/logo.png") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", "PNG-BYTES"));
  else if (path == "/photo") send(httpAnswer("200 OK", "Content-Type: image/jpeg\r\n", "JPEG-BYTES"));
  else if (path == "/empty") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", ""));
  else if (path == "/big") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", std::string(1048577, 'b')));
  else if (path == "/big-stream")
    send(httpAnswer("200 OK", "Content-Type: image/png\r\n", std::string(1048577, 'b'), true));
  else if (path == "/font") send(httpAnswer("200 OK", "Content-Type: font/woff2\r\n", "WOFF-BYTES"));
  else if (path == "/page") send(httpAnswer("200 OK", "Content-Type: text/html\r\n", "<p>"));
  else send(httpAnswer("404 Not Found", "Content-Type: text/plain\r\n", "no"));
}

// Gives an empty string for a reply without content, so a failed expectation prints a mismatch
// instead of indexing an empty list.
std::string textOf(const McpCallResult& r) {
  return r.content.empty() ? std::string() : r.content[0].value("text", std::string());
}

// Sorted because a directory iterator promises no order. Names that start with a dot are listed
// too, so comparing the exact list also catches leftover temporary files. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> galleryNames(const std::string& gallery) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(gallery, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

class McpDownloadTool : public testing::Test {
 protected:
  void SetUp() override {
    builder.addWebsite(site);
    Config c = builder.config();
    // The unit is megabytes, so files over 1048576 bytes are refused. It has to be set before
    // State is built from the config.
    c.maxMediaFileDownloadSize = 1;
    state = std::make_unique<State>(c);
    // IPv4 addresses that start with 127 are let through so that the handler can reach the test
    // server. Other addresses still go to mcpMediaAddressPublic.
    setup.net.addressAllowed = [](const McpIpAddress& a) { return (!a.v6 && a.bytes[0] == 127) || mcpMediaAddressPublic(a); };
    // Reads the member at the time of the call, so assigning `now` in a test moves the time of
    // later downloads.
    setup.now = [this] { return now; };
    setup.store = &store;
    bind("dl-s1");
  }

  // Ties a session id to the test website. A test with a second session binds it first, so both
  // sessions act on the same project.
  void bind(const std::string& sid) {
    McpProject project;
    project.domain = site;
    project.collaboratorName = "(AI)";
    stores.projects.set(sid, project);
  }

  // Builds a new handler for each call, so counts and blocks carry over between calls through
  // `store`, which `setup` points to, and not through the handler.
  McpCallResult call(const std::string& sid, Json args) {
    McpCallContext ctx;
    ctx.sessionId = sid;
    McpCallRequest request{"media.download", std::move(args)};
    return mcpMediaDownload(*state, stores, setup)(ctx, request);
  }
  // Sends just the two required arguments; a test that adds a title or leaves an argument out uses
  // call() directly.
  McpCallResult download(std::string_view path, std::string_view name, const std::string& sid = "dl-s1") {
    return call(sid, {{"saveAsFileName", std::string(name)}, {"downloadFromUrl", server.url(path)}});
  }

  // Members are destroyed in reverse order, so `setup` goes before the `store` it points to, and
  // `state` goes before the `builder` that gave its config.
  BuilderFixture builder;
  std::unique_ptr<State> state;
  McpStores stores;
  LoopbackHttp server{route};
  McpMediaDownloadStore store;
  McpMediaDownloadSetup setup;
  McpMediaClock::time_point now = t0;
};

TEST_F(McpDownloadTool, StoresTheFileUnderTheServedKind) {
  PacketCapture packets(*state);
  McpLines log;
  std::string gallery = builder.galleryOf(site);
  // The served JPEG is stored as logo.jpg, so this older logo.png has to survive beside it
  // unchanged.
  testutil::writeText(gallery + "/logo.png", "old");
  auto r = call("dl-s1", {{"saveAsFileName", "logo.png"}, {"downloadFromUrl", server.url("/photo")}, {"title", "Logo"}});
  ASSERT_FALSE(r.isError) << textOf(r);
  EXPECT_EQ(textOf(r), "The media file 'logo.jpg' of project 'dl.example' is written (image, image/jpeg, 10 bytes): the "
                       "media library stores a file of that kind under the name of its kind ('logo.png' was asked "
                       "for), its metadata is saved with it.");
  EXPECT_EQ(writeJson(*r.structuredContent),
            R"({"domain":"dl.example","fileName":"logo.jpg","mediaType":"image","mimeType":"image/jpeg","size":10,"metadata":{"title":"Logo"}})");
  EXPECT_EQ(testutil::readAll(gallery + "/logo.jpg"), "JPEG-BYTES");
  EXPECT_EQ(testutil::readAll(gallery + "/logo.png"), "old");
  // The action is "add" although logo.png was there before: what counts is whether the stored
  // name, logo.jpg, is new.
  bool sawAdd = false;
  for (auto& p : packets.packets())
    if (p.req.actionType == "update-media") {
      EXPECT_EQ(p.req.data, R"({"files":[{"name":"logo.jpg","action":"add"}]})");
      sawAdd = true;
    }
  EXPECT_TRUE(sawAdd);
  EXPECT_TRUE(log.any([&](const std::string& l) {
    return l == "MCP client downloaded media: dl.example (logo.jpg, 10 bytes from '" + server.url("/photo") + "')";
  }));
  // The row holds the stored name in `id` and the asked name in `name`, so the two differ after a
  // change of extension.
  auto db = SqliteDb::open(builder.dbOf(site), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT `id`, `name` FROM `files`");
  ASSERT_TRUE(stmt);
  // An error from step counts as no row here, so either one stops the test before the columns are
  // read.
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(stmt->columnText(0), "logo.jpg");
  EXPECT_EQ(stmt->columnText(1), "logo.png");

  // The same name again is an update.
  packets.take();
  // Asked for as logo.jpeg, the file is stored as logo.jpg again, which the first download
  // created.
  auto again = download("/photo", "logo.jpeg");
  ASSERT_FALSE(again.isError) << textOf(again);
  bool sawUpdate = false;
  for (auto& p : packets.packets())
    if (p.req.actionType == "update-media") sawUpdate = p.req.data == R"({"files":[{"name":"logo.jpg","action":"update"}]})";
  EXPECT_TRUE(sawUpdate);
}

// Two kinds of failure block the session: an HTTP error answer, and a served type the media
// library does not hold.
TEST_F(McpDownloadTool, PenalisedFailuresBlockTheSession) {
  McpLines log;
  bind("dl-s2");
  auto missing = download("/missing.png", "a.png");
  ASSERT_TRUE(missing.isError);
  EXPECT_EQ(textOf(missing), "failed downloading media: '" + server.url("/missing.png") +
                                 "' answered '404 Not Found', and this service takes files only from a URL that "
                                 "serves one");
  EXPECT_TRUE(log.any([&](const std::string& l) {
    return l == "MCP client download failed: dl.example (from '" + server.url("/missing.png") +
                    "', 'media.download' is refused for 30s)";
  }));
  // The block began at t0 and lasts 30 s, so 18 s are left at 12 s.
  now = t0 + seconds(12);
  auto blocked = download("/logo.png", "a.png");
  ASSERT_TRUE(blocked.isError);
  EXPECT_EQ(textOf(blocked),
            "'media.download' is refused to this session for another 18s, after a download that failed: a URL that "
            "answered it with an HTTP error, or a file the media library does not hold");
  EXPECT_FALSE(download("/logo.png", "a.png", "dl-s2").isError);  // another session is not blocked
  // The block is over at exactly 30 s, not just after it.
  now = t0 + seconds(30);
  EXPECT_FALSE(download("/logo.png", "a.png").isError);
  auto page = download("/page", "b.png");
  EXPECT_EQ(textOf(page), "failed downloading media: '" + server.url("/page") +
                              "' serves a file of the type 'text/html', and the media library holds no file of that kind");
  // The clock has not moved since the good download of this same file, so the refusal comes from
  // the failure on "/page" alone.
  EXPECT_TRUE(download("/logo.png", "a.png").isError);
}

// `now` stays at t0 throughout, so a block set by one of these failures would still hold at the
// last download and make it fail.
TEST_F(McpDownloadTool, SizeAndEmptyRefusalsAreNotPenalised) {
  McpLines log;
  std::string gallery = builder.galleryOf(site);
  auto declared = download("/big", "big.png");
  ASSERT_TRUE(declared.isError);
  EXPECT_EQ(textOf(declared), "failed downloading media: the file '" + server.url("/big") +
                                  "' serves is 1048577 bytes, larger than the 1 MB this service takes "
                                  "('maxMediaFileDownloadSize')");
  // This refusal names the asked file and its size, while the one for "/big" names the URL and
  // what it serves.
  auto streamed = download("/big-stream", "big.png");
  ASSERT_TRUE(streamed.isError);
  EXPECT_EQ(textOf(streamed), "failed downloading media: media file 'big.png' is 1048577 bytes, larger than the 1 MB "
                              "of option 'maxMediaFileDownloadSize'");
  // An existing file under the asked name shows that an empty answer is refused before anything is
  // written over it.
  testutil::writeText(gallery + "/e.png", "kept");
  auto empty = download("/empty", "e.png");
  ASSERT_TRUE(empty.isError);
  EXPECT_EQ(textOf(empty), "failed downloading media: '" + server.url("/empty") +
                               "' serves a file of no bytes, and a file of no bytes is no file the media library lists");
  EXPECT_EQ(testutil::readAll(gallery + "/e.png"), "kept");
  // The exact list also shows that the two oversized downloads left neither big.png nor a
  // temporary file.
  EXPECT_EQ(galleryNames(gallery), std::vector<std::string>{"e.png"});
  // A failure without a block logs its reason after the URL, where a penalised one logs how long
  // the tool is refused.
  EXPECT_TRUE(log.any([&](const std::string& l) {
    return l.starts_with("MCP client download failed: dl.example (from '" + server.url("/empty") + "': '");
  }));
  EXPECT_FALSE(download("/logo.png", "ok.png").isError);  // nothing blocked the session
}

// The name the served kind gives a file is held to the rules of the asked name: x.lock.mp4 served
// as a PNG would be x.lock.png, a name the library hides and no tool could remove.
TEST_F(McpDownloadTool, SwappedNameIsHeldToTheNameRules) {
  McpLines log;
  std::string gallery = builder.galleryOf(site);
  // With ".png" this stem makes 245 bytes, within the limit of 246, but the served font turns the
  // extension into ".woff2" and the name into 247 bytes. One character less gives 240 + 6 = 246,
  // which is the longest name accepted.
  const std::string stem241(241, 'n');
  // An empty `refusal` marks a case that succeeds and leaves the file `stored`; otherwise
  // `refusal` is the rule's own text, without the prefix a failed download puts before it.
  const struct {
    std::string path, name, stored, refusal;
  } cases[] = {
      {"/logo.png", "x.lock.mp4", "",
       "argument 'saveAsFileName' must not name a file of the shape of the files the media library hides: a name of "
       "the pattern of the lock files of an upload"},
      {"/font", stem241 + ".png", "",
       "argument 'saveAsFileName' names a file of 247 bytes, over the 246 bytes the media library keeps for the name "
       "of a file"},
      {"/font", stem241.substr(1) + ".png", stem241.substr(1) + ".woff2", ""},
      {"/logo.png", "x.lock.png", "", "argument 'saveAsFileName' must not name a file of the shape of the files the "
                                      "media library hides: a name of the pattern of the lock files of an upload"},
  };
  for (const auto& c : cases) {
    auto r = download(c.path, c.name);
    if (c.refusal.empty()) {
      EXPECT_FALSE(r.isError) << textOf(r);
      EXPECT_EQ(galleryNames(gallery), std::vector<std::string>{c.stored});
      // Emptied again because later cases compare the whole content of the gallery.
      std::filesystem::remove(gallery + "/" + c.stored);
      continue;
    }
    ASSERT_TRUE(r.isError) << c.name;
    if (c.name == "x.lock.png") {  // refused by the reader itself, before anything is fetched
      EXPECT_EQ(textOf(r), c.refusal);
    } else {
      // Here the asked name passed, and only the name made from the served kind broke a rule, so
      // the text carries the prefix of a failed download.
      EXPECT_EQ(textOf(r), "failed downloading media: " + c.refusal);
    }
    EXPECT_TRUE(galleryNames(gallery).empty()) << c.name;
  }
  EXPECT_FALSE(log.any([](const std::string& l) { return l.find("is refused for") != std::string::npos; }));
  EXPECT_FALSE(download("/logo.png", "ok.png").isError);  // nothing blocked the session
}

// The store step of a download sweeps what a killed write left in the gallery.
TEST_F(McpDownloadTool, StoreSweepsLeftTemporaryFiles) {
  std::string gallery = builder.galleryOf(site);
  testutil::writeText(gallery + "/.media-00000000000000bb.tmp", "left");
  auto r = download("/logo.png", "logo.png");
  ASSERT_FALSE(r.isError) << textOf(r);
  // The listing includes dot files, so the leftover would show up here if the sweep had missed it.
  EXPECT_EQ(galleryNames(gallery), std::vector<std::string>{"logo.png"});
}

TEST_F(McpDownloadTool, QuotaCountsStartsNotRefusals) {
  store.setLimit(2);
  EXPECT_TRUE(call("dl-s1", {{"saveAsFileName", "a.png"}}).isError);  // no URL: nothing counted
  EXPECT_TRUE(call("dl-s1", {{"saveAsFileName", "a.png"}, {"downloadFromUrl", "http://10.0.0.1/a.png"}}).isError);
  EXPECT_FALSE(download("/logo.png", "a.png").isError);
  EXPECT_TRUE(download("/big", "b.png").isError);  // a started download counts, failed or not
  // Both places were taken at t0, so the wait at 1 s is 59 s.
  now = t0 + seconds(1);
  auto refused = download("/logo.png", "c.png");
  ASSERT_TRUE(refused.isError);
  EXPECT_EQ(textOf(refused), "this session has downloaded 2 files within 1m0s, which is the limit of option "
                             "'maxMediaFileDownloadsPerMinute' (2), and may download again in 59s");
  // The two requests are "/logo.png" and "/big"; the three refused calls never reached the server.
  EXPECT_EQ(server.heads().size(), 2u);
}

TEST_F(McpDownloadTool, ArgumentsComeFirst) {
  auto noName = call("dl-s1", {{"downloadFromUrl", server.url("/logo.png")}});
  EXPECT_EQ(textOf(noName), "argument 'saveAsFileName' is required");
  // The host name itself is refused, even though this fixture's addressAllowed accepts loopback
  // addresses.
  auto local = call("dl-s1", {{"saveAsFileName", "a.png"}, {"downloadFromUrl", "http://localhost/a.png"}});
  EXPECT_EQ(textOf(local), "argument 'downloadFromUrl' names 'localhost', a host of this machine or of a network "
                           "around it: this service downloads only from the public internet");
  McpCallContext ctx;  // no session
  // The empty arguments would be refused too, but the missing session is reported first.
  auto noSession = mcpMediaDownload(*state, stores, setup)(ctx, McpCallRequest{"media.download", Json::object()});
  EXPECT_EQ(textOf(noSession), "no MCP session");
  EXPECT_TRUE(server.heads().empty());
}

TEST_F(McpDownloadTool, DescriptionStatesTheLimits) {
  // The 1 MB in the text is the value SetUp put into the config, so the description follows the
  // settings of `state`.
  McpTool tool = mcpMediaDownloadTool(*state);
  EXPECT_TRUE(tool.description.starts_with("Pass `loginHashOrSharedLink` when you have the shared link."));
  EXPECT_NE(tool.description.find("refuses this session the tool for 30 seconds"), std::string::npos);
  EXPECT_NE(tool.description.find("A session may download 180 files within a minute"), std::string::npos);
  EXPECT_NE(tool.description.find("larger than the 1 MB of option 'maxMediaFileDownloadSize'"), std::string::npos);
  EXPECT_EQ(writeJson(tool.inputSchema["required"]), R"(["saveAsFileName","downloadFromUrl"])");
}
