/*
 * Checks that a folder's files are offered as MCP resources and read back correctly, using
 * temporary folders on the real file system. The fixture ties a catalogue to a server whose hook
 * refreshes it before a request is answered, so a listing passes through the hook, a rescan if one
 * is due, and then the answer. A test fills the folder, calls serve once, then changes files or
 * moves the fixture's clock and asks again. Captured log lines show what a scan found or why it
 * failed. Two tests without the fixture pin the helper functions.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "mcp/assets.hpp"
#include "mcp/media_kinds.hpp"
#include "mcp_server/mcp_server.hpp"

using namespace tandem;
using tandem::testutil::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {


// Replaces an existing file's content. A bare file name has no parent path, so no folder is
// created and the file lands in the working folder, which the path length test relies on.
void writeFile(const std::string& path, std::string_view data) {
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent);
  std::ofstream(path, std::ios::binary) << data;
}

using LogCapture = testutil::McpLines;

// The length is given because the literal holds NUL bytes and would otherwise end at the first
// one. It is 8 bytes of signature, 4 bytes up to the \r, and 4 for IHDR, 16 in all, the size the
// listing must show.
const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A catalogue over BuilderPath/assets/mcp/tandem bound to a real server whose before-any hook
// refreshes it, with a clock the test moves.
class McpAssetsTest : public ::testing::Test {
 protected:
  // The catalogue gets a callback that reads `now` and not a copy of it, so a test that adds to
  // `now` moves the catalogue's time without sleeping. 600s is the rescan window.
  McpAssetsTest()
      : dir(pathJoin({builder.path, "assets/mcp/tandem"})),
        assets(dir, 600s, [this] { return now; }),
        server("test", "1", "", hooks()) {}

  McpServerHooks hooks() {
    McpServerHooks h;
    h.beforeAny = [this](std::string_view) { assets.refresh(); };
    return h;
  }

  // The declared size 5 is the length of "guide". The reader echoes the URI it was asked for, and
  // its text differs from that of any file the tests write, which shows who answered.
  McpResourceEntry composition() {
    McpResource r{"tandem://composition.md", "composition.md", "text/markdown", 5};
    return {r, [](const std::string& uri) -> Result<std::vector<McpResourceContents>> {
              return std::vector<McpResourceContents>{{uri, "text/markdown", std::string("guide"), std::nullopt}};
            }};
  }

  // The URIs that resources/list answers (the hook runs first).
  std::vector<std::string> listed() {
    // Goes through handleRequest because server.resources() would not show that the hook ran. A
    // failed request gives an empty list, so callers compare with the expected URIs.
    auto answer = server.handleRequest({}, "resources/list", OrderedJson::object());
    std::vector<std::string> out;
    if (answer)
      for (const auto& r : (*answer)["resources"]) out.push_back(r["uri"]);
    return out;
  }

  // Passes an error on unchanged and otherwise unwraps the first content, so tests can compare one
  // flat object. The hook runs here too.
  std::expected<OrderedJson, McpRpcError> read(const std::string& uri) {
    auto answer = server.handleRequest({}, "resources/read", OrderedJson{{"uri", uri}});
    if (!answer) return answer;
    return (*answer)["contents"][0];
  }

  // Members are initialised in declaration order: `dir` needs builder.path, and `assets` needs
  // `dir` and a `now` that its callback can read. Keep this order when adding members.
  TempDir builder;
  const std::string dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  McpAssets assets;
  McpServer server;
};

}  // namespace

TEST(McpAssetFunctions, MimeTypesTextAndSignature) {
  const struct {
    std::string path;
    std::string mime;
    bool known;
  } cases[] = {
      {"SKILL.md", "text/markdown", true},   {"guide/Intro.MD", "text/markdown", true},
      {"run.sh", "text/x-shellscript", true}, {"pic.png", "image/png", true},
      {"notes.txt", "text/plain", true},      {"x.mjs", "text/javascript", true},
      {"blob.xyz", "text/plain", false},      {"Makefile", "text/plain", false},
  };
  // The second value tells whether the extension was recognised. "Intro.MD" shows that case is
  // ignored, and an unknown or absent extension falls back to text/plain with false.
  for (const auto& c : cases) EXPECT_EQ(mcpAssetMimeType(c.path), std::make_pair(c.mime, c.known)) << c.path;

  EXPECT_TRUE(mcpAssetIsText(""));
  EXPECT_TRUE(mcpAssetIsText("gr\u00fc\u00dfe"));
  // The explicit length 3 keeps the NUL and the "b" after it. One NUL is enough to make content
  // binary, as are bytes that are not valid UTF-8 in the next check.
  EXPECT_FALSE(mcpAssetIsText(std::string("a\0b", 3)));
  EXPECT_FALSE(mcpAssetIsText("\xff\xfe"));

  EXPECT_EQ(mcpAssetSignature({}), "");
  // The signature has one line per asset with path, size and the last number, joined without a
  // trailing newline. The MIME type does not appear in it.
  McpAsset a{"a.md", "tandem://a.md", "text/markdown", true, 12, 1700000000123456789};
  McpAsset b{"g/b.md", "tandem://g/b.md", "text/markdown", true, 0, 5};
  EXPECT_EQ(mcpAssetSignature({a, b}), "a.md 12 1700000000123456789\ng/b.md 0 5");
}

TEST(McpMediaKinds, ExtensionAndMimeTable) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"Photo.JPG", "jpg"}, {"archive.tar.gz", "gz"}, {".env", "env"},  {"dir.d/file", ""},
      {"name.", ""},        {"plain", ""},            {"A.\u00c4Y", "\u00e4y"},
  };
  // Only a dot in the last path component counts, so "dir.d/file" has no extension, while ".env"
  // gives "env". Lowercasing also covers letters outside ASCII.
  for (const auto& c : cases) EXPECT_EQ(mcpMediaExtension(c.name), c.want) << c.name;
  EXPECT_EQ(mcpMediaMimeTypeOf("ogg"), "video/ogg");
  // A recognised extension can still map to the generic type; an unrecognised one such as "exe"
  // gives no value at all.
  EXPECT_EQ(mcpMediaMimeTypeOf("webpg"), "application/octet-stream");
  EXPECT_FALSE(mcpMediaMimeTypeOf("exe"));
}

TEST_F(McpAssetsTest, ServesRegularVisibleFilesAndNothingBehindALink) {
  TempDir outside;
  writeFile(outside.path + "/secret.md", "outside");
  writeFile(dir + "/SKILL.md", "# Skill");
  writeFile(dir + "/guide/Intro.MD", "intro");
  writeFile(dir + "/.hidden/inner.md", "hidden");
  writeFile(dir + "/.dot.md", "hidden");
  writeFile(dir + "/pic.png", png);
  writeFile(dir + "/blob.xyz", std::string("\x00\xff\x10", 3));
  writeFile(dir + "/zero.txt", std::string("a\0b", 3));
  writeFile(dir + "/empty.md", "");
  writeFile(dir + "/composition.md", "a file of the folder");
  // The first link points inside the folder and the second outside it. Both are left out, so where
  // a link leads makes no difference.
  fs::create_symlink(dir + "/SKILL.md", dir + "/link.md");
  fs::create_symlink(outside.path, dir + "/linked");

  LogCapture log;
  assets.serve(server, composition());
  // Seven counts the folder's own composition.md, although the registered resource of that name
  // takes its place in the list below, with size 5 and not the file's 20. Hidden entries and links
  // are not counted.
  EXPECT_EQ(log.take(), std::vector<std::string>{"MCP resources: 7 file(s) of '" + dir + "' are served"});

  std::vector<McpResource> resources = server.resources();
  std::vector<std::string> rows;
  for (const auto& r : resources) rows.push_back(fmt::format("{} {} {} {}", r.uri, r.name, r.mimeType, r.size));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "tandem://SKILL.md SKILL.md text/markdown 7",
                      "tandem://blob.xyz blob.xyz text/plain 3",
                      "tandem://composition.md composition.md text/markdown 5",
                      "tandem://empty.md empty.md text/markdown 0",
                      "tandem://guide/Intro.MD guide/Intro.MD text/markdown 5",
                      "tandem://pic.png pic.png image/png 16",
                      "tandem://zero.txt zero.txt text/plain 3",
                  }));

  // The extension and the content decide together. blob.xyz is listed as text/plain, but its bytes
  // are not text and its extension is unknown, so reading reports application/octet-stream.
  // zero.txt keeps text/plain because .txt is known, yet its NUL sends it out as base64: 61 00 62
  // becomes "YQBi".
  const struct {
    std::string uri;
    std::string json;
  } reads[] = {
      {"tandem://SKILL.md", R"({"uri":"tandem://SKILL.md","mimeType":"text/markdown","text":"# Skill"})"},
      {"tandem://empty.md", R"({"uri":"tandem://empty.md","mimeType":"text/markdown","text":""})"},
      {"tandem://pic.png", R"({"uri":"tandem://pic.png","mimeType":"image/png","blob":"iVBORw0KGgoAAAANSUhEUg=="})"},
      {"tandem://blob.xyz", R"({"uri":"tandem://blob.xyz","mimeType":"application/octet-stream","blob":"AP8Q"})"},
      {"tandem://zero.txt", R"({"uri":"tandem://zero.txt","mimeType":"text/plain","blob":"YQBi"})"},
      {"tandem://composition.md", R"({"uri":"tandem://composition.md","mimeType":"text/markdown","text":"guide"})"},
  };
  for (const auto& r : reads) {
    auto got = read(r.uri);
    ASSERT_TRUE(got) << r.uri << ": " << got.error().message;
    EXPECT_EQ(writeJson(*got), r.json) << r.uri;
  }

  // A file replaced by a link after the scan is not read through it.
  fs::remove(dir + "/SKILL.md");
  // The clock has not moved, so no rescan drops the entry and the URI is still known. The refusal
  // therefore has to come from opening the file.
  fs::create_symlink(outside.path + "/secret.md", dir + "/SKILL.md");
  auto linked = read("tandem://SKILL.md");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "failed reading resource 'SKILL.md' of '" + dir + "': open " + dir +
                                        "/SKILL.md: too many levels of symbolic links");
  EXPECT_FALSE(read("tandem://link.md"));
}

TEST_F(McpAssetsTest, AFolderThatIsALinkIsPassedOverLikeAnyLink) {
  TempDir real;
  writeFile(real.path + "/SKILL.md", "# Skill");
  // Only the parent is created, since create_symlink fails if `dir` itself already exists.
  fs::create_directories(pathDir(dir));
  fs::create_symlink(real.path, dir);

  LogCapture log;
  assets.serve(server, composition());
  // A linked folder is skipped silently, unlike a missing one, which logs a failure.
  EXPECT_EQ(log.take(), std::vector<std::string>{});
  EXPECT_EQ(listed(), (std::vector<std::string>{"tandem://composition.md"}));
  EXPECT_FALSE(read("tandem://SKILL.md"));
}

TEST_F(McpAssetsTest, UnreadableEntriesArePassedOver) {
  writeFile(dir + "/SKILL.md", "# Skill");
  // A file whose full path is longer than the system takes: its status cannot be read.
  std::string deep = dir + "/deep";
  while (deep.size() < 3900) deep += "/" + std::string(100, 'd');
  // Each round adds 101 characters, so the path ends between 3900 and 4000, still below Linux's
  // 4096 limit. A slash and the 253 character file name then push it to at least 4154.
  fs::create_directories(deep);
  // With ".md" the name has 253 characters, within the usual limit of 255 for one name, so only
  // the full path is too long.
  const std::string longName(250, 'n');
  {
    // Back to the working folder on every way out: later tests run programs that need it.
    struct Back {
      // Must be captured before the change of folder below, or the destructor would return to the
      // deep folder.
      fs::path cwd = fs::current_path();
      ~Back() { fs::current_path(cwd); }
    } back;
    // From inside the folder the file can be created by its short relative name; the full path
    // would be refused.
    fs::current_path(deep);
    writeFile(longName + ".md", "too deep");
  }

  LogCapture log;
  assets.serve(server, composition());
  std::string unreadable = deep + "/" + longName + ".md";
  // The failure is reported by full path and the scan goes on, so the readable file is still
  // counted and served.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "Failed reading resource file '" + unreadable + "': lstat " + unreadable +
                                ": file name too long, so it is not served",
                            "MCP resources: 1 file(s) of '" + dir + "' are served"}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"tandem://SKILL.md", "tandem://composition.md"}));
  auto got = read("tandem://SKILL.md");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["text"], "# Skill");
}

TEST_F(McpAssetsTest, RescansOnlyAfterTheWindowButReadsAtOnce) {
  writeFile(dir + "/SKILL.md", "old text");
  assets.serve(server, composition());
  EXPECT_EQ(listed(), (std::vector<std::string>{"tandem://SKILL.md", "tandem://composition.md"}));

  writeFile(dir + "/SKILL.md", "new text");  // same size: the content is read anew all the same
  // The clock stands still, so this read cannot depend on a rescan: the content comes from disk at
  // the time of the request.
  EXPECT_EQ((*read("tandem://SKILL.md"))["text"], "new text");

  writeFile(dir + "/added.md", "added");
  // At 599s the new file is not seen yet; one more second makes exactly 600s, which already counts
  // as due. The listing in between does not restart the window.
  now += 599s;
  EXPECT_EQ(listed().size(), 2u);
  now += 1s;
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"tandem://SKILL.md", "tandem://added.md", "tandem://composition.md"}));
}

TEST_F(McpAssetsTest, AMissingFolderLeavesTheCompositionResourceAlone) {
  LogCapture log;
  assets.serve(server, composition());
  EXPECT_EQ(listed(), std::vector<std::string>{"tandem://composition.md"});
  EXPECT_EQ(log.take(), std::vector<std::string>{"Failed reading resources '" + dir + "': lstat " + dir +
                                                 ": no such file or directory"});

  now += 600s;
  EXPECT_EQ(listed().size(), 1u);
  EXPECT_TRUE(log.take().empty());  // logged once until a scan succeeds

  // Also recreates the missing folder. The successful scan that follows logs its count and allows
  // a later failure to be logged again.
  writeFile(dir + "/SKILL.md", "x");
  now += 600s;
  EXPECT_EQ(listed(), (std::vector<std::string>{"tandem://SKILL.md", "tandem://composition.md"}));
  EXPECT_EQ(log.take(), std::vector<std::string>{"MCP resources: 1 file(s) of '" + dir + "' are served"});

  fs::remove_all(dir);
  now += 600s;
  EXPECT_EQ(listed(), std::vector<std::string>{"tandem://composition.md"});
  EXPECT_EQ(log.take().size(), 2u);  // the failure, then the new set of no files
}
