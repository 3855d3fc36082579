// The media tools through their handlers: media.search, media.get, media.put and media.delete on
// a real gallery folder and project database, with the packets they send.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/media/media_base64.hpp"
#include "mcp/media/media_delete.hpp"
#include "mcp/media/media_get_put.hpp"
#include "mcp/media/media_search.hpp"
#include "mcp/presence.hpp"
#include "mcp/projects.hpp"
#include "mcp/mcp_stores.hpp"
#include "server/data_layout.hpp"
#include "server/website_writers.hpp"
#include "project_fixture.hpp"
#include "test_util.hpp"

using namespace tandem;
using namespace tandem::testutil;
namespace fs = std::filesystem;

namespace {

// Runs the handlers for search, get, put and delete on real files and a real SQLite project
// database, then checks answers, files, rows, log lines and builder packets. The fixture ties a
// project to the session id of its call context, and that is how a handler finds the website. No
// database exists until a test calls addSite(), so the tests of a missing database leave that call
// out. Files placed by the fixture bypass the tools, which lets a test set up entries the tools
// would refuse to write. The last part checks the base64 codec on its own.
constexpr int64_t limit = 1048576;  // maxMediaFileDownloadSize 1

// Gives an empty string when there is no content, so a mismatch shows up as a failed comparison
// instead of a crash.
std::string textOf(const McpCallResult& r) {
  return r.content.is_array() && !r.content.empty() ? r.content[0].value("text", std::string()) : std::string();
}

class MediaTools : public ::testing::Test {
 protected:
  // The size limit must be in the config before State is built from it, and the packet capture
  // must be in place before the first call.
  void SetUp() override {
    Config config = builder.config();
    config.maxMediaFileDownloadSize = 1;
    state = std::make_unique<State>(config);
    packets = std::make_unique<PacketCapture>(*state);
    project.domain = domain;
    project.collaboratorName = "(AI)";
    stores.projects.set(ctx.sessionId, project);
  }

  void addSite() { builder.addWebsite(domain, false); }
  std::string gallery() { return builder.galleryOf(domain); }
  // Writes directly to the gallery: no row, no packet and no check of the name. It also creates
  // the folder, so tests of a missing gallery must not call it first.
  void put(const std::string& name, const std::string& content) {
    fs::create_directories(gallery());
    writeText(gallery() + "/" + name, content);
  }
  // Sets the time of a link itself, not of its target, because the search lists the link's own
  // data.
  void setTime(const std::string& name, time_t seconds, long ns = 0) {
    timespec times[2] = {{seconds, ns}, {seconds, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (gallery() + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Opens a connection of its own, closed again on return. It needs addSite() to have run.
  void sql(const std::string& text) {
    auto db = SqliteDb::open(builder.dbOf(domain));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(text));
  }
  McpCallResult call(const McpToolHandler& handler, Json args) {
    McpCallRequest request;
    request.arguments = std::move(args);
    return handler(ctx, request);
  }
  // The structured content as the answer carries it; null when there is none.
  static OrderedJson structured(const McpCallResult& r) {
    OrderedJson answer = mcpCallResultJson(r);
    return answer.contains("structuredContent") ? answer["structuredContent"] : OrderedJson();
  }
  // The files of a media.search answer by name.
  std::vector<std::string> names(const McpCallResult& r) {
    std::vector<std::string> out;
    // An error is recorded here and the list stays empty, so a filter that expects no files cannot
    // pass on a failed call.
    EXPECT_FALSE(r.isError) << textOf(r);
    OrderedJson record = structured(r);
    if (!record.is_object()) return out;
    for (const auto& f : record["files"]) out.push_back(f["fileName"].get<std::string>());
    return out;
  }
  // The "update-media" packets sent so far, as "name:action".
  std::vector<std::string> mediaPackets() {
    std::vector<std::string> out;
    // Taking the packets empties the capture, so each call returns only what was sent since the
    // one before. Packets of other types are dropped with them.
    for (auto& p : packets->take()) {
      if (p.req.actionType != "update-media") continue;
      // These packets concern the whole library, so they carry no page and no login hash value,
      // and they are not marked for relay.
      EXPECT_EQ(p.req.pageId, "");
      EXPECT_EQ(p.req.lh, "");
      EXPECT_FALSE(p.req.relay);
      auto data = parseJsonOrdered(p.req.data);
      EXPECT_TRUE(data);
      for (const auto& f : (*data)["files"])
        out.push_back(f["name"].get<std::string>() + ":" + f["action"].get<std::string>());
    }
    return out;
  }

  BuilderFixture builder;
  std::string domain = "media.test";
  std::unique_ptr<State> state;
  McpStores stores;
  // Declared after the state it is built on, so it is destroyed before it.
  std::unique_ptr<PacketCapture> packets;
  McpProject project;
  McpCallContext ctx{"media-tools-session", nullptr};
};

}  // namespace

TEST_F(MediaTools, SearchWithoutGalleryOrDatabase) {
  // A gallery that does not exist is an empty library. The answer comes without a database, which
  // is missing here too.
  auto empty = call(mcpMediaSearch(*state, stores), Json::object());
  ASSERT_FALSE(empty.isError) << textOf(empty);
  EXPECT_EQ(textOf(empty), R"({"domain":"media.test","count":0,"files":[]})");

  // One listed file is enough to make the search need the metadata, and now the missing database
  // is an error.
  put("a.png", "x");
  auto noDb = call(mcpMediaSearch(*state, stores), Json::object());
  EXPECT_TRUE(noDb.isError);
  EXPECT_EQ(textOf(noDb), "failed searching media: project database not found for domain 'media.test'");

  // A gallery that is a file opens; reading its entries is what fails.
  fs::remove_all(gallery());
  writeText(gallery(), "x");
  auto notFolder = call(mcpMediaSearch(*state, stores), Json::object());
  EXPECT_TRUE(notFolder.isError);
  EXPECT_EQ(textOf(notFolder), "failed searching media: failed reading media library '" + gallery() +
                                   "': readdirent " + gallery() + ": not a directory");
}

TEST_F(MediaTools, SearchEntriesOrderAndRecord) {
  addSite();
  // Of these, three must not be listed: the name of the lock shape, the one with a leading dot and
  // the one whose extension has no kind. The empty file and the two folders below are left out as
  // well.
  for (std::string name : {"a.png", "B.png", "clock.png", ".hidden.png", "notes.exe", "song.mp3", "doc.pdf"})
    put(name, "data");
  put("empty.jpg", "");
  fs::create_directories(gallery() + "/folder.jpg");
  fs::create_directories(gallery() + "/thumbs");
  put("target.bin", "0123456789");
  fs::create_symlink("target.bin", gallery() + "/link.jpg");
  // The two files share a time down to the nanosecond, so the name has to settle their order. It
  // compares bytes, which puts "B.png" before "a.png"; otherwise the newest file comes first.
  setTime("a.png", 1000, 5);
  setTime("B.png", 1000, 5);
  setTime("song.mp3", 2000);
  setTime("doc.pdf", 500);
  setTime("link.jpg", 1500);
  // The rows cover a complete record with a key the tools do not know, a title that is no text,
  // and broken JSON. The other files have no row at all.
  sql(R"(INSERT INTO `files` (`id`, `name`, `meta`) VALUES
      ('a.png', 'a.png', '{"title":{"de":"Grüße aus Köln"},"description":"x","tags":"Sale, new","own":1}'),
      ('B.png', 'B.png', '{"title":42,"tags":"sales"}'), ('song.mp3', 'song.mp3', '{bad'))");

  McpLines log;
  auto all = call(mcpMediaSearch(*state, stores), Json::object());
  EXPECT_EQ(names(all), (std::vector<std::string>{"song.mp3", "link.jpg", "B.png", "a.png", "doc.pdf"}));
  const OrderedJson files = structured(all)["files"];
  EXPECT_EQ(files[1]["size"], 10);  // the link's own size: its target's name
  // The comparison stops just before the value of "modified", which depends on the local time
  // zone.
  EXPECT_EQ(writeJson(files[3]).substr(0, 61), R"({"fileName":"a.png","mediaType":"image","size":4,"modified":")");
  EXPECT_EQ(files[3]["title"], OrderedJson({{"de", "Grüße aus Köln"}}));
  EXPECT_EQ(files[3]["tags"], OrderedJson({"Sale", "new"}));
  // A file without a row still has all the fields, with null texts and an empty list of tags.
  EXPECT_TRUE(files[4]["title"].is_null());
  EXPECT_EQ(files[4]["tags"], OrderedJson::array());
  EXPECT_EQ(files[0]["mediaType"], "audio");
  // Written once: the text is the record as the writer writes its value.
  EXPECT_EQ(textOf(all), writeJson(structured(all)));
  // A stored title that is a number is passed on as a number.
  EXPECT_NE(textOf(all).find(R"(,"title":42,"description":null,"tags":["sales"]},)"), std::string::npos) << textOf(all);
  EXPECT_TRUE(log.any([](const std::string& l) { return l.starts_with("Failed parsing meta of media file 'song.mp3'"); }));
  EXPECT_TRUE(log.any([](const std::string& l) { return l == "MCP client searched media: media.test (5 files)"; }));

  // File names and metadata texts match on a part, ignoring case, while a tag must match whole:
  // "sale" does not find "sales". Case is folded character by character, so "GRÜẞE" finds "Grüße"
  // but "GRÜSSE" does not. One matching tag out of several is enough. An array holding an empty
  // tag filters nothing, whereas a blank string matches no file.
  const struct {
    Json args;
    std::vector<std::string> want;
  } filters[] = {
      {{{"fileName", " A."}}, {"a.png"}},
      {{{"mediaType", " Image "}}, {"link.jpg", "B.png", "a.png"}},
      {{{"mediaType", {"audio", "document"}}}, {"song.mp3", "doc.pdf"}},
      {{{"metaText", "GRÜSSE"}}, {}},
      {{{"metaText", "GRÜẞE"}}, {"a.png"}},
      {{{"metaText", "grüße AUS"}}, {"a.png"}},
      {{{"metaText", "42"}}, {}},
      {{{"tags", "sale"}}, {"a.png"}},
      {{{"tags", {"SALES", "nope"}}}, {"B.png"}},
      {{{"tags", {""}}}, {"song.mp3", "link.jpg", "B.png", "a.png", "doc.pdf"}},
      {{{"tags", " "}}, {}},
  };
  for (const auto& f : filters) EXPECT_EQ(names(call(mcpMediaSearch(*state, stores), f.args)), f.want) << f.args.dump();

  // Wrong filters are refused, not ignored: an empty list of kinds and a null name are errors, not
  // a search without that filter.
  const struct {
    Json args;
    std::string want;
  } refusals[] = {
      {{{"mediaType", Json::array()}}, "argument 'mediaType' must be a string or an array of strings"},
      {{{"mediaType", "images"}},
       "unknown 'mediaType' value 'images', valid values are 'image', 'video', 'audio', 'font', 'document'"},
      {{{"fileName", nullptr}}, "argument 'fileName' must be a string"},
      {{{"metaText", 3}}, "argument 'metaText' must be a string"},
  };
  for (const auto& r : refusals) {
    auto result = call(mcpMediaSearch(*state, stores), r.args);
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(textOf(result), r.want);
  }
}

TEST_F(MediaTools, SearchCapsAt500) {
  addSite();
  // One file more than the cap, with times that rise with the number, so f500 is the newest and
  // f000 the oldest.
  for (int i = 0; i < 501; ++i) {
    std::string name = fmt::format("f{:03}.jpg", i);
    put(name, "x");
    setTime(name, 10000 + i);
  }
  McpLines log;
  auto r = call(mcpMediaSearch(*state, stores), Json::object());
  auto got = names(r);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got.front(), "f500.jpg");
  // f000 is the one left out, which shows that the files are sorted before the list is cut.
  EXPECT_EQ(got.back(), "f001.jpg");
  EXPECT_EQ(structured(r)["count"], 500);
  EXPECT_EQ(structured(r)["truncated"], true);
  EXPECT_EQ(writeJson(structured(r)).substr(0, 59), R"({"domain":"media.test","count":500,"truncated":true,"files")");
  EXPECT_TRUE(log.any([](const std::string& l) { return l == "MCP client searched media: media.test (500 files, truncated at 500)"; }));
}

TEST_F(MediaTools, SearchShowsTimesBefore1970RoundedDown) {
  // The times are shown in local time, so the zone is fixed for the whole test.
  TimeZone utc("UTC0");
  addSite();
  put("old.png", "x");
  put("older.png", "x");
  // -1 second plus 500000000 ns is -0.5 seconds. Rounding down gives 23:59:59 of the day before;
  // cutting towards zero would give midnight of 1970-01-01.
  setTime("old.png", -1, 500000000);  // half a second before 1970
  setTime("older.png", -2);
  auto r = call(mcpMediaSearch(*state, stores), Json::object());
  ASSERT_FALSE(r.isError) << textOf(r);
  const OrderedJson files = structured(r)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["fileName"], "old.png");
  EXPECT_EQ(files[0]["modified"], "1969-12-31 23:59:59");
  EXPECT_EQ(files[1]["modified"], "1969-12-31 23:59:58");
}

TEST_F(MediaTools, GetByKind) {
  addSite();
  put("logo.svg", "<svg/>");
  put("clip.ogg", "ogg!");
  put("song.mp3", "mp3!");
  put("my file&1.pdf", "pdf!");
  McpLines log;
  auto svg = call(mcpMediaGet(*state, stores), {{"fileName", "logo.svg"}});
  ASSERT_FALSE(svg.isError) << textOf(svg);
  // An image comes back as a text block and an image block with the bytes in base64. The six bytes
  // of the SVG fill two groups, hence eight characters without padding.
  EXPECT_EQ(writeJson(svg.content),
            R"([{"type":"text","text":"The media file 'logo.svg' of project 'media.test' (image, image/svg+xml, 6 bytes)."},)"
            R"({"type":"image","data":"PHN2Zy8+","mimeType":"image/svg+xml"}])");
  // The bytes travel in the content alone, with no structured record beside them.
  EXPECT_FALSE(svg.structuredContent);
  EXPECT_TRUE(log.any([](const std::string& l) { return l == "MCP client read media: media.test (logo.svg, 6 bytes)"; }));

  auto song = call(mcpMediaGet(*state, stores), {{"fileName", "song.mp3"}});
  EXPECT_EQ(song.content[1]["type"], "audio");
  EXPECT_EQ(song.content[1]["mimeType"], "audio/mpeg");

  auto clip = call(mcpMediaGet(*state, stores), {{"fileName", "clip.ogg"}});
  // Video has no content block type of its own, so the file goes out as an embedded resource with
  // a URI and a blob. "ogg" counts as video here, as in the table of kinds.
  EXPECT_EQ(clip.content[1]["type"], "resource");
  EXPECT_EQ(clip.content[1]["resource"]["uri"], "media://media.test/clip.ogg");
  EXPECT_EQ(clip.content[1]["resource"]["mimeType"], "video/ogg");
  EXPECT_EQ(clip.content[1]["resource"]["blob"], mcpMediaBase64Encode("ogg!"));

  auto pdf = call(mcpMediaGet(*state, stores), {{"fileName", "my file&1.pdf"}});
  EXPECT_EQ(pdf.content[1]["resource"]["uri"], "media://media.test/my%20file&1.pdf");
  // Characters that could end or split a path segment are escaped, while others that are legal
  // there stay. Text outside ASCII is escaped byte by byte in UTF-8, so "Ü" becomes two escapes.
  EXPECT_EQ(mcpMediaPathSegment("a/b;c,d?e$f+g:h=i@j~k.Ü"), "a%2Fb%3Bc%2Cd%3Fe$f+g:h=i@j~k.%C3%9C");
}

TEST_F(MediaTools, GetAnswersNonLibraryEntriesAsMissing) {
  addSite();
  put("empty.jpg", "");
  put("clock.png", "lock");
  put("notes.exe", "exe");
  fs::create_directories(gallery() + "/folder.jpg");
  TempDir outside;
  writeText(outside.path + "/secret.jpg", "secret");
  // The link leads out of the gallery, so following it would hand out a file the library does not
  // hold.
  fs::create_symlink(outside.path + "/secret.jpg", gallery() + "/link.jpg");
  // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so
  // the entry has to be recognised without such an open.
  ASSERT_EQ(::mkfifo((gallery() + "/pipe.jpg").c_str(), 0644), 0);
  // Every entry gets the answer of a file that does not exist, so the reply does not tell that
  // something of that name is there.
  for (std::string name : {"empty.jpg", "clock.png", "notes.exe", "folder.jpg", "link.jpg", "pipe.jpg", "none.jpg"}) {
    auto r = call(mcpMediaGet(*state, stores), {{"fileName", name}});
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(textOf(r), "failed reading media: media library of 'media.test' has no file '" + name + "'");
  }
  // A path is refused while the arguments are read, before any lookup, hence the message without
  // the "failed reading media" prefix.
  auto path = call(mcpMediaGet(*state, stores), {{"fileName", "thumbs/a.jpg"}});
  EXPECT_EQ(textOf(path), "argument 'fileName' must be the name of a file of the media library, not a path");
}

TEST_F(MediaTools, SizeLimitAtLimitAndOnePast) {
  addSite();
  // The limit itself is allowed; one byte more is refused.
  put("exact.png", std::string(limit, 'x'));
  put("over.png", std::string(limit + 1, 'x'));
  auto exact = call(mcpMediaGet(*state, stores), {{"fileName", "exact.png"}});
  EXPECT_FALSE(exact.isError) << textOf(exact);
  auto over = call(mcpMediaGet(*state, stores), {{"fileName", "over.png"}});
  EXPECT_EQ(textOf(over),
            "failed reading media: media file 'over.png' is 1048577 bytes, larger than the 1 MB of option "
            "'maxMediaFileDownloadSize'");

  // The limit applies to the decoded bytes. The base64 text of this file is about a third longer
  // than the limit and still passes.
  auto putExact = call(mcpMediaPut(*state, stores), {{"fileName", "new.png"}, {"fileContent", mcpMediaBase64Encode(std::string(limit, 'y'))}});
  EXPECT_FALSE(putExact.isError) << textOf(putExact);
  EXPECT_EQ(fs::file_size(gallery() + "/new.png"), static_cast<uintmax_t>(limit));
  auto putOver = call(mcpMediaPut(*state, stores), {{"fileName", "big.png"}, {"fileContent", mcpMediaBase64Encode(std::string(limit + 1, 'y'))}});
  EXPECT_TRUE(putOver.isError);
  EXPECT_EQ(textOf(putOver),
            "media file 'big.png' is 1048577 bytes, larger than the 1 MB of option 'maxMediaFileDownloadSize'");
  EXPECT_FALSE(fs::exists(gallery() + "/big.png"));

  // The writer itself stops one byte past the limit and leaves nothing behind.
  auto streamed = McpMediaFileWriter::begin(gallery(), 4, mcpMediaTargetOf("s.png"));
  ASSERT_TRUE(streamed);
  // Three bytes fit under the limit of 4, and two more make the 5 that the message reports. It
  // shows 0 MB because the limit is given in whole megabytes.
  ASSERT_TRUE(streamed->append("abc"));
  auto past = streamed->append("de");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "media file 's.png' is 5 bytes, larger than the 0 MB of option 'maxMediaFileDownloadSize'");
  // The writer object is still alive at this point, so the temporary file has to be removed by the
  // failed append itself, not only at destruction.
  for (const auto& e : fs::directory_iterator(gallery()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".media-")) << e.path();
}

TEST_F(MediaTools, PutWritesMetadataAndTellsTheBuilder) {
  addSite();
  McpLines log;
  // The name is trimmed and loses its "?", and the base64 may hold blanks at its ends and a line
  // break inside. What remains decodes to the 5 bytes of "hello".
  auto first = call(mcpMediaPut(*state, stores), {{"fileName", " hero?.jpg "}, {"fileContent", " aGVs\r\nbG8= "}, {"title", "Hero"}});
  ASSERT_FALSE(first.isError) << textOf(first);
  EXPECT_EQ(textOf(first),
            "The media file 'hero.jpg' of project 'media.test' is written (image, image/jpeg, 5 bytes): its metadata is "
            "saved with it.");
  EXPECT_EQ(writeJson(*first.structuredContent),
            R"({"domain":"media.test","fileName":"hero.jpg","mediaType":"image","mimeType":"image/jpeg","size":5,"metadata":{"title":"Hero"}})");
  EXPECT_EQ(readAll(gallery() + "/hero.jpg"), "hello");
  // The finished file must be readable by others too, whatever mode its temporary file had.
  EXPECT_EQ(fs::status(gallery() + "/hero.jpg").permissions(), fs::perms(0644));
  EXPECT_EQ(mediaPackets(), (std::vector<std::string>{"hero.jpg:add"}));
  EXPECT_TRUE(log.any([](const std::string& l) { return l == "MCP client wrote media: media.test (hero.jpg, 5 bytes)"; }));
  auto db = SqliteDb::open(builder.dbOf(domain));
  // The row is read over a separate connection, so it shows what has really been stored.
  auto row = db->query("SELECT `name`, `tag` IS NULL, `meta` FROM `files` WHERE `id`='hero.jpg'", {});
  ASSERT_TRUE(row && row->step().value_or(false));
  EXPECT_EQ(row->columnText(0), "hero.jpg");
  EXPECT_EQ(row->columnInt64(1), 1);
  EXPECT_EQ(row->columnText(2), R"({"title":"Hero"})");

  auto again = call(mcpMediaPut(*state, stores), {{"fileName", "hero.jpg"}, {"fileContent", "aGk="}});
  EXPECT_EQ(textOf(again), "The media file 'hero.jpg' of project 'media.test' is written (image, image/jpeg, 2 bytes).");
  // A put without metadata has no "metadata" key and no sentence about it. The name exists by now,
  // so the packet says "update".
  EXPECT_FALSE(again.structuredContent->contains("metadata"));
  EXPECT_EQ(mediaPackets(), (std::vector<std::string>{"hero.jpg:update"}));

  // A link of that name is no file to replace: the link itself is replaced, its target untouched.
  TempDir outside;
  writeText(outside.path + "/keep.jpg", "keep");
  fs::create_symlink(outside.path + "/keep.jpg", gallery() + "/linked.jpg");
  auto linked = call(mcpMediaPut(*state, stores), {{"fileName", "linked.jpg"}, {"fileContent", "aGk="}});
  EXPECT_FALSE(linked.isError) << textOf(linked);
  // The link did not count as a file of the library before, so the builder is told "add", not
  // "update".
  EXPECT_EQ(mediaPackets(), (std::vector<std::string>{"linked.jpg:add"}));
  EXPECT_EQ(readAll(outside.path + "/keep.jpg"), "keep");
  EXPECT_FALSE(fs::is_symlink(gallery() + "/linked.jpg"));

  // The byte in a base64 error counts from zero: "aGk" lacks its fourth character and fails at the
  // end of the input, 3, while the star in "a*k=" is at 1. The bad title comes with good content,
  // so it has to be refused before the file is written.
  const struct {
    Json args;
    std::string want;
  } refusals[] = {
      {{{"fileName", "a.jpg"}}, "argument 'fileContent' is required"},
      {{{"fileName", "a.jpg"}, {"fileContent", 5}}, "argument 'fileContent' must be a string of base64"},
      {{{"fileName", "a.jpg"}, {"fileContent", "aGk"}}, "argument 'fileContent' must be base64: illegal base64 data at input byte 3"},
      {{{"fileName", "a.jpg"}, {"fileContent", "a*k="}}, "argument 'fileContent' must be base64: illegal base64 data at input byte 1"},
      {{{"fileName", "a.jpg"}, {"fileContent", " "}},
       "argument 'fileContent' holds no content: a file of no bytes is no file the media library lists"},
      {{{"fileName", "a.jpg"}, {"fileContent", "aGk="}, {"title", 1}},
       "argument 'title' must be a text, or an object that maps a language to its text"},
      {{{"fileName", "a.exe"}, {"fileContent", "aGk="}},
       "argument 'fileName' names a file of the extension 'exe', and the media library holds no file of that kind (it "
       "holds 'image', 'video', 'audio', 'font', 'document' files)"},
  };
  for (const auto& r : refusals) {
    auto result = call(mcpMediaPut(*state, stores), r.args);
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(textOf(result), r.want);
  }
  EXPECT_FALSE(fs::exists(gallery() + "/a.jpg"));
  // A refused call must not tell the builder anything either.
  EXPECT_TRUE(mediaPackets().empty());
}

TEST_F(MediaTools, PutWithoutDatabaseKeepsTheFile) {
  fs::create_directories(gallery());
  // The file is written before its metadata, and the failure of the second step does not undo the
  // first. The error therefore states both halves, so the caller knows that the file is there.
  auto r = call(mcpMediaPut(*state, stores), {{"fileName", "a.jpg"}, {"fileContent", "aGk="}, {"tags", "x"}});
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(textOf(r), "media file 'a.jpg' is written, its metadata is not: project database not found for domain 'media.test'");
  EXPECT_EQ(readAll(gallery() + "/a.jpg"), "hi");
}

// A website the data layout cannot place shares the layout's fallback path with every other such
// website: nothing is written there, and nothing there is listed or read.
TEST_F(MediaTools, WebsiteWithoutDataFolderWritesNothing) {
  // Remembers whether the path was there already, so that the clean-up at the end removes only
  // what this test may have caused.
  const bool fallbackBefore = fs::exists("/bad-data-path");
  for (std::string unplaced : {"..", "up/../x", "a/b"}) {
    project.domain = unplaced;
    stores.projects.set(ctx.sessionId, project);
    auto r = call(mcpMediaPut(*state, stores), {{"fileName", "a.jpg"}, {"fileContent", "aGk="}});
    EXPECT_TRUE(r.isError) << unplaced;
    EXPECT_EQ(textOf(r),
              "failed writing media: failed creating media library '/bad-data-path/gallery': the website has no data "
              "folder")
        << unplaced;
    // Searching such a website gives an empty list, not an error, while a put has to fail because
    // it would need the folder.
    auto listed = call(mcpMediaSearch(*state, stores), Json::object());
    EXPECT_EQ(names(listed), std::vector<std::string>{}) << unplaced;
    auto got = call(mcpMediaGet(*state, stores), {{"fileName", "a.jpg"}});
    EXPECT_EQ(textOf(got), "failed reading media: media library of '" + unplaced + "' has no file 'a.jpg'") << unplaced;
  }
  // This check has to come before the removal below, which would hide a folder created by mistake.
  EXPECT_EQ(fs::exists("/bad-data-path"), fallbackBefore);
  if (!fallbackBefore) fs::remove_all("/bad-data-path");
}

// Two media.put of one name at once, many rounds: each call succeeds, and the file and its row
// are those of the call whose write came last, the first round telling "add" and then "update".
TEST_F(MediaTools, TwoPutsOfOneNameEndAsTheLaterCall) {
  addSite();
  const auto handler = mcpMediaPut(*state, stores);
  for (int round = 0; round < 40; ++round) {
    // Contents of different lengths, so the log line of each write tells which call it was.
    const std::array<std::string, 2> contents = {fmt::format("round {} a", round), fmt::format("round {} bb", round)};
    // Each thread writes only the element of its own index, so the results need no lock.
    std::array<McpCallResult, 2> results;
    std::atomic<int> ready{0};
    McpLines log;
    auto putOne = [&](int who) {
      // Each thread counts itself in and spins until the other has done so too. Both calls then
      // start as close together as possible, which gives them the best chance to overlap.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[who] = call(handler, {{"fileName", "race.png"},
                                    {"fileContent", mcpMediaBase64Encode(contents[who])},
                                    {"title", contents[who]}});
    };
    std::thread first(putOne, 0), second(putOne, 1);
    first.join();
    second.join();
    for (const auto& r : results) ASSERT_FALSE(r.isError) << "round " << round << ": " << textOf(r);

    // The order of the log lines tells who wrote last. In round 0 the contents are "round 0 a"
    // with 9 bytes and "round 0 bb" with 10, so the size in a line names its call.
    std::vector<size_t> order;
    for (const auto& line : log.lines())
      for (size_t who = 0; who < 2; ++who)
        if (line == fmt::format("MCP client wrote media: media.test (race.png, {} bytes)", contents[who].size()))
          order.push_back(who);
    ASSERT_EQ(order.size(), 2u) << "round " << round;
    const std::string& later = contents[order[1]];
    // File, row and log line must all belong to the same call. If the steps of two puts could
    // interleave, the file might hold one content and the row the title of the other.
    EXPECT_EQ(readAll(gallery() + "/race.png"), later) << "round " << round;
    auto db = SqliteDb::open(builder.dbOf(domain));
    ASSERT_TRUE(db);
    auto row = db->query("SELECT `meta`, (SELECT COUNT(*) FROM `files`) FROM `files` WHERE `id`='race.png'", {});
    ASSERT_TRUE(row && row->step().value_or(false));
    EXPECT_EQ(row->columnText(0), writeJson(Json{{"title", later}})) << "round " << round;
    // The count covers the whole table, so a second row for the same name would show here in any
    // round.
    EXPECT_EQ(row->columnInt64(1), 1);
    // The packets arrive in the order of the writes. Only the very first write finds no file of
    // that name; all later ones are updates.
    EXPECT_EQ(mediaPackets(), (std::vector<std::string>{round == 0 ? "race.png:add" : "race.png:update",
                                                         "race.png:update"}));
  }
}

// A put waits its turn behind a busy website instead of being refused for the size of its file:
// the bytes are held by the call already.
TEST_F(MediaTools, PutWaitsBehindAFullQueue) {
  addSite();
  // The writer queue is kept per database path, so the blocking job must use the path the tool
  // will use for this website.
  const std::string database = getDBPath(domain, state->dataPath);
  std::atomic<bool> busy{false}, release{false};
  // Builder packets holding nearly all of the website's queue budget.
  std::thread builders([&] {
    // Leaves 100 << 10 = 102400 bytes of the budget free, too few for the 524288 bytes of the file
    // put below.
    Status ran = state->writers.run(database, defaultWriterBudget - (100 << 10), [&]() -> Status {
      busy = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
    EXPECT_TRUE(ran);
  });
  while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The job is known to be running at this point, so the put below is sure to meet a busy writer.
  McpCallResult result;
  std::atomic<bool> answered{false};
  std::thread agent([&] {
    result = call(mcpMediaPut(*state, stores),
                  {{"fileName", "big.png"}, {"fileContent", mcpMediaBase64Encode(std::string(512 << 10, 'x'))}});
    answered = true;
  });
  // Gives the put up to about 200 ms to reach the queue while it is blocked, and stops early if an
  // answer comes, as it would for a refusal.
  for (int i = 0; i < 200 && !answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come before the joins: the blocking job ends only on this flag, and the put waits for
  // that job.
  release = true;
  builders.join();
  agent.join();
  EXPECT_FALSE(result.isError) << textOf(result);
  EXPECT_EQ(fs::file_size(gallery() + "/big.png"), 512u << 10);
}

TEST_F(MediaTools, TemporaryNames) {
  // The whole name must fit: ".media-", exactly 16 lowercase hex digits, then ".tmp". Uppercase
  // digits, 15 or 17 of them, or text before or after make it an ordinary name, which the sweep
  // must leave alone.
  const struct {
    std::string name;
    bool temporary;
  } cases[] = {
      {".media-0123456789abcdef.tmp", true},
      {".media-0123456789ABCDEF.tmp", false},
      {".media-0123456789abcde.tmp", false},
      {".media-0123456789abcdef0.tmp", false},
      {"x.media-0123456789abcdef.tmp", false},
      {".media-0123456789abcdef.tmp.png", false},
      {".media-notours.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpMediaIsTemporaryName(c.name), c.temporary) << c.name;
}

// The first write of a gallery since the start removes the temporary files that a killed write
// left there, and never one that a write of this process still fills (a download does so outside
// the website's writer), nor a folder or a name of another shape.
TEST_F(MediaTools, FirstWriteSweepsLeftTemporaryFiles) {
  addSite();
  const std::string stale = ".media-0123456789abcdef.tmp";
  put(stale, "left by a killed write");
  put(".media-notours.tmp", "not ours");
  fs::create_directories(gallery() + "/.media-fedcba9876543210.tmp");
  // Begins a write without going through a tool, so a temporary file of this process is open when
  // the sweep runs.
  auto filling = McpMediaFileWriter::begin(gallery(), limit, mcpMediaTargetOf("slow.png"));
  ASSERT_TRUE(filling);
  ASSERT_TRUE(filling->append("part"));
  // Lists the regular files with a temporary name, whether or not a writer still holds them; the
  // folder of that shape is left out.
  auto inUse = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(gallery())) {
      std::string name = e.path().filename().string();
      if (mcpMediaIsTemporaryName(name) && e.is_regular_file()) out.push_back(name);
    }
    return out;
  };
  // Both are still there, the left one and the one being filled, so beginning a write has not
  // swept anything.
  ASSERT_EQ(inUse().size(), 2u);

  auto written = call(mcpMediaPut(*state, stores), {{"fileName", "a.png"}, {"fileContent", "aGk="}});
  ASSERT_FALSE(written.isError) << textOf(written);
  auto left = inUse();
  // The left file is gone, the put has used up its own temporary file, and the one still being
  // filled remains.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], stale);
  EXPECT_TRUE(mcpMediaTemporaryInUse(left[0]));
  EXPECT_TRUE(fs::exists(gallery() + "/.media-notours.tmp"));
  EXPECT_TRUE(fs::is_directory(gallery() + "/.media-fedcba9876543210.tmp"));

  // The writer goes on after the sweep, and its commit puts all the bytes under the final name.
  // That holds only if its temporary file was not removed underneath it.
  ASSERT_TRUE(filling->append("-rest"));
  ASSERT_TRUE(filling->commit());
  EXPECT_EQ(readAll(gallery() + "/slow.png"), "part-rest");
  // The name is released on commit, so the record of names in use does not keep growing.
  EXPECT_FALSE(mcpMediaTemporaryInUse(left[0]));
  EXPECT_TRUE(inUse().empty());
}

TEST_F(MediaTools, DeleteSweepsLeftTemporaryFiles) {
  addSite();
  put("a.png", "a");
  put(".media-00000000000000aa.tmp", "left");
  // A delete sweeps as well when it is the first change to the gallery; no put has run before it.
  auto deleted = call(mcpMediaDelete(*state, stores), {{"fileName", "a.png"}});
  ASSERT_FALSE(deleted.isError) << textOf(deleted);
  EXPECT_FALSE(fs::exists(gallery() + "/.media-00000000000000aa.tmp"));
}

TEST_F(MediaTools, ThumbnailNames) {
  // A picture's thumbnail keeps the picture's extension, while other kinds get a png. The large
  // one has "_large" before the last dot, so "clip.v1.mp4" gives "clip.v1_large.png".
  const struct {
    std::string name, kind, base, large;
  } cases[] = {
      {"beach.jpg", "image", "beach.jpg", "beach_large.jpg"},
      {"Beach.JPG", "image", "Beach.JPG", "Beach_large.JPG"},
      {"report.pdf", "document", "report.png", "report_large.png"},
      {"clip.v1.mp4", "video", "clip.v1.png", "clip.v1_large.png"},
  };
  for (const auto& c : cases) {
    McpMediaFound f;
    f.fileName = c.name;
    f.mediaType = c.kind;
    EXPECT_EQ(mcpMediaThumbnailNames(f), (std::pair{c.base, c.large})) << c.name;
  }
  // Without an extension there is no dot to insert before, so the name comes back unchanged,
  // whereas a swap appends the new extension.
  EXPECT_EQ(mcpMediaLargeThumbnailName("noext"), "noext");
  EXPECT_EQ(mcpMediaSwappedExtension("noext", "png"), "noext.png");
}

TEST_F(MediaTools, DeleteWithRowAndThumbnails) {
  addSite();
  put("beach.jpg", "sand");
  put("report.pdf", "pdf");
  // A library file with the very name of the thumbnail of report.pdf. Deleting the PDF may remove
  // only the one in the thumbs folder.
  put("report.png", "img");
  put("plain.gif", "gif");
  fs::create_directories(gallery() + "/thumbs");
  for (std::string t : {"beach.jpg", "beach_large.jpg", "report.png", "report_large.png"})
    writeText(gallery() + "/thumbs/" + t, "t");
  // Only this file gets a row. Its metadata is NULL, yet removing the row is still reported as
  // deleted metadata.
  sql("INSERT INTO `files` (`id`, `name`, `meta`) VALUES ('beach.jpg', 'beach.jpg', NULL)");

  McpLines log;
  auto beach = call(mcpMediaDelete(*state, stores), {{"fileName", "beach.jpg"}});
  ASSERT_FALSE(beach.isError) << textOf(beach);
  EXPECT_EQ(textOf(beach),
            "The media file 'beach.jpg' of project 'media.test' (image, image/jpeg, 4 bytes) is deleted: its metadata is "
            "deleted with it, its 2 thumbnails are deleted with it.");
  EXPECT_EQ(writeJson(*beach.structuredContent),
            R"({"domain":"media.test","fileName":"beach.jpg","mediaType":"image","mimeType":"image/jpeg","size":4,"metadataDeleted":true,"thumbnailsDeleted":2})");
  EXPECT_FALSE(fs::exists(gallery() + "/beach.jpg"));
  EXPECT_FALSE(fs::exists(gallery() + "/thumbs/beach_large.jpg"));
  EXPECT_EQ(mediaPackets(), (std::vector<std::string>{"beach.jpg:remove"}));
  EXPECT_TRUE(log.any([](const std::string& l) { return l == "MCP client deleted media: media.test (beach.jpg, 4 bytes)"; }));

  auto report = call(mcpMediaDelete(*state, stores), {{"fileName", "report.pdf"}});
  EXPECT_EQ((*report.structuredContent)["thumbnailsDeleted"], 2);
  EXPECT_FALSE(fs::exists(gallery() + "/thumbs/report.png"));
  // The picture beside the PDF is a file of its own and has to survive.
  EXPECT_TRUE(fs::exists(gallery() + "/report.png"));

  auto plain = call(mcpMediaDelete(*state, stores), {{"fileName", "plain.gif"}});
  // With no row and no thumbnails the sentence ends after "is deleted", while the record still
  // states the false flag.
  EXPECT_EQ(textOf(plain), "The media file 'plain.gif' of project 'media.test' (image, image/gif, 3 bytes) is deleted.");
  EXPECT_EQ((*plain.structuredContent)["metadataDeleted"], false);

  // A repeated delete is an error, not a silent success.
  auto twice = call(mcpMediaDelete(*state, stores), {{"fileName", "beach.jpg"}});
  EXPECT_EQ(textOf(twice), "failed deleting media: media library of 'media.test' has no file 'beach.jpg'");
  auto foreign = call(mcpMediaDelete(*state, stores), {{"fileName", "a.jpg"}, {"title", "t"}});
  EXPECT_EQ(textOf(foreign), "argument 'title' is not an argument of a file of the media library: name the file with 'fileName'");
}

TEST_F(MediaTools, DeleteThumbsFolderShapes) {
  addSite();
  TempDir outside;
  // These two names are exactly the thumbnails of a.jpg, so a delete that followed a linked thumbs
  // folder would remove them.
  writeText(outside.path + "/a.jpg", "keep");
  writeText(outside.path + "/a_large.jpg", "keep");
  writeText(outside.path + "/secret.jpg", "keep");
  fs::create_symlink(outside.path + "/secret.jpg", gallery() + "/link.jpg");

  // Puts a.jpg back each time, so one file can be deleted under each shape of the thumbs folder.
  // It returns the number of thumbnails removed, or -1 without a record.
  auto deleteA = [&] {
    put("a.jpg", "a");
    auto r = call(mcpMediaDelete(*state, stores), {{"fileName", "a.jpg"}});
    EXPECT_FALSE(r.isError) << textOf(r);
    return r.structuredContent ? (*r.structuredContent)["thumbnailsDeleted"].get<int>() : -1;
  };
  EXPECT_EQ(deleteA(), 0);  // no thumbs folder
  writeText(gallery() + "/thumbs", "a file");
  EXPECT_EQ(deleteA(), 0);
  fs::remove(gallery() + "/thumbs");
  fs::create_directory_symlink(outside.path, gallery() + "/thumbs");
  // A thumbs folder that is a link is not entered: nothing is counted and the files behind it
  // stay.
  EXPECT_EQ(deleteA(), 0);
  EXPECT_TRUE(fs::exists(outside.path + "/a_large.jpg"));

  auto link = call(mcpMediaDelete(*state, stores), {{"fileName", "link.jpg"}});
  EXPECT_EQ(textOf(link), "failed deleting media: media library of 'media.test' has no file 'link.jpg'");
  // The link is not a library file, so neither it nor its target is touched.
  EXPECT_TRUE(fs::is_symlink(gallery() + "/link.jpg"));
  EXPECT_EQ(readAll(outside.path + "/secret.jpg"), "keep");
}

TEST_F(MediaTools, DeleteWithoutDatabaseRemovesNothing) {
  put("a.jpg", "a");
  // Unlike a put, a delete needs the database before it touches the file. A failure therefore
  // leaves the file in place, and the builder is told nothing.
  auto r = call(mcpMediaDelete(*state, stores), {{"fileName", "a.jpg"}});
  EXPECT_EQ(textOf(r), "failed deleting media: project database not found for domain 'media.test'");
  EXPECT_TRUE(fs::exists(gallery() + "/a.jpg"));
  EXPECT_TRUE(mediaPackets().empty());
}

TEST_F(MediaTools, DescriptionsStateTheLimit) {
  // The description is built from the state's config, so the limit a client reads is the one the
  // handler applies.
  auto get = mcpMediaGetTool(*state);
  EXPECT_NE(get.description.find("larger than the 1 MB of option 'maxMediaFileDownloadSize' is refused instead"),
            std::string::npos);
  auto putTool = mcpMediaPutTool(*state);
  EXPECT_NE(putTool.description.find("A picture that is an HTTP or HTTPS address"), std::string::npos);
  EXPECT_NE(putTool.description.find("larger than the 1 MB of option"), std::string::npos);
  EXPECT_EQ(writeJson(putTool.inputSchema["required"]), R"(["fileName","fileContent"])");
  EXPECT_TRUE(mcpMediaSearchTool().description.ends_with("At most 500 files are returned, and a listing that matched more is reported as truncated."));
  Config plain = builder.config();
  // A second state, from a config without the fixture's change, shows the default limit of 30 MB.
  State defaults(plain);
  EXPECT_NE(mcpMediaGetTool(defaults).description.find("the 30 MB of option"), std::string::npos);
  auto del = mcpMediaDeleteTool();
  EXPECT_TRUE(del.hints.destructive);
  // A second delete of the same file is refused, so the tool must not be announced as idempotent.
  EXPECT_FALSE(del.hints.idempotent);
}

TEST(MediaBase64, DecodesWholeGroupsLineBreaksAndPaddingAlike) {
  std::string bytes;
  // 7 and 256 share no factor, so the values run through all 256 bytes. 999 is a multiple of 3, so
  // the text has 333 * 4 = 1332 characters and no padding, which allows more groups to be appended
  // below.
  for (int i = 0; i < 999; ++i) bytes += static_cast<char>(i * 7 % 256);
  std::string text = mcpMediaBase64Encode(bytes);
  EXPECT_EQ(*mcpMediaBase64Decode(text), bytes);
  // Line breaks anywhere, also inside a group of four, are passed over.
  std::string broken;
  // 77 leaves a remainder of 1 when divided by 4, so each break falls one place further within its
  // group and every position is covered.
  for (size_t i = 0; i < text.size(); ++i) broken += (i % 77 == 5 ? "\r\n" : "") + std::string(1, text[i]);
  EXPECT_EQ(*mcpMediaBase64Decode(broken), bytes);
  ASSERT_EQ(text.size(), 1332u);
  // A padded last group after many full ones: "QQ==" adds the single byte "A".
  EXPECT_EQ(*mcpMediaBase64Decode(text + "QQ=="), bytes + "A");
  // The positions count from the start of the whole text: 1332 plus the good group of 4 is 1336,
  // the place of the star.
  EXPECT_EQ(mcpMediaBase64Decode(text + "QUJD*UJD").error().text(), "illegal base64 data at input byte 1336");
  // Nothing may follow the padding, so the first character after it is the illegal one, again at
  // 1332 + 4.
  EXPECT_EQ(mcpMediaBase64Decode(text + "QQ==QUJD").error().text(), "illegal base64 data at input byte 1336");
  // An incomplete group is reported at the end of the input, 1332 + 3 = 1335.
  EXPECT_EQ(mcpMediaBase64Decode(text + "QUJ").error().text(), "illegal base64 data at input byte 1335");
}
