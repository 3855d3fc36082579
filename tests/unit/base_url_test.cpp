// The standard text form of URLs: when the "//" of an authority is written, with and without a
// host, a user part or a path.
#include <gtest/gtest.h>

#include <string_view>

#include "base/url.hpp"

using namespace tandem;

TEST(UrlText, EmptyAuthorityStaysAsWritten) {
  struct Case {
    std::string_view in;
    std::string_view text;      // urlString
    std::string_view redacted;  // urlRedacted, "" when the same as text
  };
  const Case cases[] = {
      // An empty authority before a path is kept; a path written without one stays without.
      {"file:///etc/passwd", "file:///etc/passwd", ""},
      {"file:/etc/passwd", "file:/etc/passwd", ""},
      {"file:///", "file:///", ""},
      {"file:/", "file:/", ""},
      {"file://server/share/a.txt", "file://server/share/a.txt", ""},
      {"file:////server/share", "file:////server/share", ""},
      {"http:///a.png", "http:///a.png", ""},
      {"HTTP:///a.png", "http:///a.png", ""},
      {"http:/a.png", "http:/a.png", ""},
      {"http:///?x=1", "http:///?x=1", ""},
      // An empty authority with nothing after it leaves no "//" behind.
      {"http://", "http:", ""},
      {"http://?x=1", "http:?x=1", ""},
      {"http://#top", "http:#top", ""},
      // A user part is written with its "//" whether or not a host or a path follows.
      {"http://user@/a.png", "http://user@/a.png", ""},
      {"http://user:secret@/a.png", "http://user:secret@/a.png", "http://user:xxxxx@/a.png"},
      {"ftp://user:secret@", "ftp://user:secret@", "ftp://user:xxxxx@"},
      {"http://user@", "http://user@", ""},
      {"http://@/a.png", "http://@/a.png", ""},
      {"http://:secret@example.com/", "http://:secret@example.com/", "http://:xxxxx@example.com/"},
      // Hosts, references without a scheme and opaque URLs.
      {"https://example.com", "https://example.com", ""},
      {"https://example.com/a b.png", "https://example.com/a%20b.png", ""},
      {"//example.com/a.png", "//example.com/a.png", ""},
      {"///a.png", "///a.png", ""},
      {"/a/b.png", "/a/b.png", ""},
      {"a/b.png", "a/b.png", ""},
      {"mailto:someone@example.com", "mailto:someone@example.com", ""},
      {"file:", "file:", ""},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error().text();
    EXPECT_EQ(urlString(*url), c.text) << c.in;
    EXPECT_EQ(urlRedacted(*url), c.redacted.empty() ? c.text : c.redacted) << c.in;
    // The text form reads back as the same URL.
    auto again = parseUrl(urlString(*url));
    ASSERT_TRUE(again) << c.in;
    EXPECT_EQ(urlString(*again), c.text) << c.in;
  }
}

TEST(UrlText, BuiltUrlWritesItsEmptyAuthority) {
  // A URL made in code rather than read has an authority unless it says it has none.
  Url url;
  url.scheme = "file";
  url.path = "/etc/passwd";
  EXPECT_EQ(urlString(url), "file:///etc/passwd");
  url.omitHost = true;
  EXPECT_EQ(urlString(url), "file:/etc/passwd");
  url.user = "me";
  EXPECT_EQ(urlString(url), "file://me@/etc/passwd");
  url.user.reset();
  url.host = "server";
  EXPECT_EQ(urlString(url), "file://server/etc/passwd");
}

TEST(UrlText, PercentEncodeEscapesOnlyWhatThePredicateNames) {
  auto spaceOrHigh = [](unsigned char c) { return c == ' ' || c >= 0x80; };
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a b", "a%20b"},
      {"\xc3\xa9", "%C3%A9"},  // upper-case hex digits, one escape a byte
      {"%zz", "%zz"},          // a percent sign is escaped only where the predicate says so
      {std::string("\xff\0", 2), std::string("%FF\0", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncode(c.in, spaceOrHigh), c.out) << c.in;
}
