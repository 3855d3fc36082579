// Media kinds, served extensions, the lock shape, both name readers and the extension swap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/media_kinds.hpp"
#include "mcp/media/media_names.hpp"

using namespace tandem;

namespace {

// Checks the pure name logic of the media library: the kind and MIME type behind an extension, the
// names held back as lock files, and two ways of reading a file name from arguments. One reader
// normalises a name, dropping characters the library does not keep, and then judges what is left;
// the other takes the name as given and refuses paths and control characters. The helpers turn a
// result into "ok:" or "err:" plus text, so one table can hold successes and refusals alike.
const std::string kinds = "image', 'video', 'audio', 'font', 'document";

// A discarded value leaves the argument out altogether, which lets the table cover a missing
// argument beside a null one.
std::string nameFrom(const Json& value, std::string_view argument = "fileName") {
  Json args = Json::object();
  if (!value.is_discarded()) args[std::string(argument)] = value;
  auto r = mcpMediaNameFrom(args, argument);
  return r ? "ok:" + *r : "err:" + r.error().text();
}

// The reader gets the whole argument object because it also refuses arguments that do not belong
// to a file, such as 'title'.
std::string strict(const Json& args) {
  auto r = mcpMediaFileName(args);
  return r ? "ok:" + *r : "err:" + r.error().text();
}

}  // namespace

TEST(McpMediaKinds, TargetsAndTables) {
  // The extension is lowercased for the lookup while the name keeps its case. "ogg" belongs to two
  // kinds and resolves to video. A name without a known kind gets an empty kind and the general
  // binary MIME type.
  const struct {
    std::string name, extension, kind, mime;
  } cases[] = {
      {"clip.ogg", "ogg", "video", "video/ogg"},
      {"x.webpg", "webpg", "document", "application/octet-stream"},
      {"README", "", "", "application/octet-stream"},
      {"Photo.JPG", "jpg", "image", "image/jpeg"},
      {"song.m4a", "m4a", "audio", "audio/mp4"},
      {"a.woff2", "woff2", "font", "font/woff2"},
      {"run.exe", "exe", "", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    McpMediaTarget t = mcpMediaTargetOf(c.name);
    EXPECT_EQ(t.fileName, c.name);
    // Both names start out equal; they part only when withExtension() changes the file name.
    EXPECT_EQ(t.askedName, c.name);
    EXPECT_EQ(t.extension, c.extension) << c.name;
    EXPECT_EQ(t.mediaType, c.kind) << c.name;
    EXPECT_EQ(t.mimeType, c.mime) << c.name;
  }
  // The list carries no outer quotes, because the messages put it between quotes of their own.
  EXPECT_EQ(mcpMediaKindNames(), kinds);

  // Every extension of the kinds has one MIME row and the served table has 63 rows.
  size_t extensions = 0;
  for (const auto& kind : mcpMediaKinds)
    for (auto ext : kind.extensions) {
      ++extensions;
      EXPECT_TRUE(mcpMediaMimeTypeOf(ext)) << ext;
    }
  EXPECT_EQ(extensions, 61u);  // "ogg" twice
  const auto& served = mcpMediaServedExtensions();
  EXPECT_EQ(served.size(), 63u);
  EXPECT_EQ(served.front(), (std::pair<std::string, std::string>{"image/apng", "png"}));
  const struct {
    std::string type, ext;
  } servedCases[] = {{"image/jpeg", "jpg"}, {"video/ogg", "ogg"},  {"audio/ogg", "ogg"},     {"audio/mp4", "m4a"},
                     {"text/plain", "txt"}, {"application/json", "json"}, {"audio/x-midi", "midi"}};
  for (const auto& c : servedCases) EXPECT_EQ(mcpMediaServedExtensionOf(c.type).value_or("-"), c.ext) << c.type;
  // The fallback MIME type names no format, so it must not lead to an extension.
  EXPECT_FALSE(mcpMediaServedExtensionOf("application/octet-stream"));
}

TEST(McpMediaKinds, ExtensionsOfKinds) {
  auto both = mcpMediaExtensionsOf({"image", "font"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<std::string>{"jpg", "jpeg", "gif", "png", "svg", "webp", "jxl", "ico", "woff2", "woff",
                                             "otf", "ttf", "eot"}));
  // A kind named again adds nothing; an unknown name after it is still refused.
  auto again = mcpMediaExtensionsOf({"image", "font", "image", "font"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *both);
  EXPECT_FALSE(mcpMediaExtensionsOf({"image", "image", "images"}));
  auto none = mcpMediaExtensionsOf({});
  ASSERT_TRUE(none);
  // Asking for no kinds gives an empty list, not every extension.
  EXPECT_TRUE(none->empty());
  auto wrong = mcpMediaExtensionsOf({"image", "images"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unknown 'mediaType' value 'images', valid values are '" + kinds + "'");
}

TEST(McpMediaNames, LockShape) {
  // In these cases the shape is "lock" with a character before it and a dot after it. "lock.png"
  // has nothing in front, "xlockyZ" has no dot behind, and a hyphen in front, as in "x-lock.mp4",
  // does not count.
  const struct {
    std::string name;
    bool lock;
  } cases[] = {
      {"a.jpg.lock.tmp", true}, {"clock.png", true},   {"padlock.svg", true}, {"unlock.gif", true},
      {"x-lock.mp4", false},    {"lock.png", false},   {"photo.jpg", false},  {"xlockyZ", false},
      {"\xff" "lock.png", true},  // an invalid byte is one character
  };
  for (const auto& c : cases) EXPECT_EQ(mcpMediaHasLockShape(c.name), c.lock) << c.name;
}

TEST(McpMediaNames, NormalisingReader) {
  // The limit counts bytes with the extension included: 242 letters plus the 4 of ".jpg" make 246,
  // which still fits, and one letter more does not.
  const std::string a246 = std::string(242, 'a') + ".jpg";
  const std::string a247 = std::string(243, 'a') + ".jpg";
  const std::string hidden =
      "err:argument 'fileName' must not name a file that starts with a dot, which is a file the media library hides";
  const std::string lock =
      "err:argument 'fileName' must not name a file of the shape of the files the media library hides: a name of "
      "the pattern of the lock files of an upload";
  // Builds the refusal for an extension without a kind. The extension is empty both for "name" and
  // for "name.".
  auto ext = [&](std::string e) {
    return "err:argument 'fileName' names a file of the extension '" + e +
           "', and the media library holds no file of that kind (it holds '" + kinds + "' files)";
  };
  // Cleaning comes before judging. "a/b:c.png" loses its slash and colon and is accepted as
  // "abc.png", whereas "c?lock.png" turns into a lock name and is refused. Letters and digits of
  // other scripts stay, an emoji goes, and only the last extension decides, so "logo.png.exe"
  // counts as exe.
  const struct {
    Json value;
    std::string want;
  } cases[] = {
      {Json(Json::value_t::discarded), "err:argument 'fileName' is required"},
      {42, "err:argument 'fileName' must be a string"},
      {nullptr, "err:argument 'fileName' must be a string"},
      {" \t ", "err:argument 'fileName' must not be empty"},
      {"  ../My Photo?.JPG  ", hidden},  // becomes ..My Photo.JPG
      {"a/b:c.png", "ok:abc.png"},
      {"Grüße_Straße.jpg", "ok:Grüße_Straße.jpg"},
      {"写真 ٣.png", "ok:写真 ٣.png"},
      {"  spaced name.png ", "ok:spaced name.png"},
      {"a\tb.png", "ok:ab.png"},
      {"logo.png.exe", ext("exe")},
      {"Logo.PDF", "ok:Logo.PDF"},
      {"clock.png", lock},
      {"c?lock.png", lock},  // the shape again once the path characters are gone
      {"***", "err:argument 'fileName' holds no name of a file of the media library: nothing is left of it once the "
              "media library has taken out the characters it does not keep"},
      {"name.", ext("")},
      {"name", ext("")},
      {"emoji😀.gif", "ok:emoji.gif"},
      {a246, "ok:" + a246},
      {a247, "err:argument 'fileName' names a file of 247 bytes, over the 246 bytes the media library keeps for the "
             "name of a file"},
  };
  for (const auto& c : cases) EXPECT_EQ(nameFrom(c.value), c.want) << c.value.dump();
  // The message names the argument that was asked for, so the reader can serve more than
  // 'fileName'.
  EXPECT_EQ(nameFrom("", "saveAsFileName"), "err:argument 'saveAsFileName' must not be empty");
}

TEST(McpMediaNames, StrictReader) {
  const std::string path = "err:argument 'fileName' must be the name of a file of the media library, not a path";
  // Apart from trimming blanks, this reader changes nothing: "a?b*.jpg" stays as it is, so it can
  // only match a file of exactly that name. "." and ".." are reported as paths, before the rule on
  // leading dots applies.
  const struct {
    Json args;
    std::string want;
  } cases[] = {
      {Json::object(), "err:argument 'fileName' is required"},
      {{{"fileName", 7}}, "err:argument 'fileName' must be a string"},
      {{{"fileName", "  "}}, "err:argument 'fileName' must not be empty"},
      {{{"fileName", "beach.jpg "}}, "ok:beach.jpg"},
      {{{"fileName", "thumbs/a.jpg"}}, path},
      {{{"fileName", "a\\b.jpg"}}, path},
      {{{"fileName", ".."}}, path},
      {{{"fileName", "."}}, path},
      {{{"fileName", ".env"}},
       "err:argument 'fileName' must not name a file that starts with a dot, which is a file the media library hides"},
      {{{"fileName", "a\x01.jpg"}}, "err:argument 'fileName' must not hold control characters"},
      {{{"fileName", "a\x7f.jpg"}}, "err:argument 'fileName' must not hold control characters"},
      {{{"fileName", "clock.png"}}, "ok:clock.png"},  // the lookup answers it as missing
      {{{"fileName", "a?b*.jpg"}}, "ok:a?b*.jpg"},
      {{{"fileName", "a.jpg"}, {"loginHashOrSharedLink", "x"}, {"collaboratorName", "y"}}, "ok:a.jpg"},
      {{{"fileName", "a.jpg"}, {"title", "x"}},
       "err:argument 'title' is not an argument of a file of the media library: name the file with 'fileName'"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict(c.args), c.want) << c.args.dump();
}

TEST(McpMediaNames, ExtensionSwap) {
  // Only the last extension is replaced. A name that already has the served extension in another
  // case keeps its spelling, so "photo.PNG" stays, and an empty served extension changes nothing.
  const struct {
    std::string name, served, want;
  } cases[] = {
      {"photo.jpeg", "jpg", "photo.jpg"},
      {"photo.PNG", "png", "photo.PNG"},
      {"logo.png", "svg", "logo.svg"},
      {"logo.png", "", "logo.png"},
      {"a.b.c.gif", "webp", "a.b.c.webp"},
  };
  for (const auto& c : cases) {
    McpMediaTarget t = mcpMediaTargetOf(c.name).withExtension(c.served);
    EXPECT_EQ(t.fileName, c.want);
    // The asked name survives the swap, so the caller's own wording can still be told from the
    // name of the file.
    EXPECT_EQ(t.askedName, c.name);
    EXPECT_EQ(t.extension, mcpMediaExtension(c.want));
  }
  // Kind and MIME type must follow the new extension, not stay at those of the asked name.
  McpMediaTarget svg = mcpMediaTargetOf("logo.png").withExtension("svg");
  EXPECT_EQ(svg.mediaType, "image");
  EXPECT_EQ(svg.mimeType, "image/svg+xml");
}
