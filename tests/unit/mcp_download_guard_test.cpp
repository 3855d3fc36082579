#include <gtest/gtest.h>

#include <ifaddrs.h>

#include <string>
#include <vector>

#include "base/url.hpp"
#include "mcp/media/download_guard.hpp"

using namespace tandem;

namespace {

bool publicText(std::string_view text) { return mcpMediaAddressPublic(McpIpAddress::parse(text)); }

}  // namespace

TEST(McpDownloadGuard, AddressTest) {
  struct Case {
    std::string_view address;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.215.14", true},
      {"8.8.8.8", true},
      {"2606:4700::1111", true},
      {"0.0.0.0", false},
      {"::", false},
      {"127.0.0.1", false},
      {"127.255.0.9", false},
      {"::1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"192.168.0.1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"169.254.169.254", false},
      {"fe80::1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"ff02::1", false},
      {"ff01::1", false},
      {"ff0e::1", false},
      {"0.1.2.3", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.1", true},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"2001:db8::1", false},
      {"64:ff9b::808:808", false},
      // An IPv4 address inside IPv6 is judged as that IPv4 address.
      {"::ffff:192.168.0.1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},
      {"::10.0.0.1", false},
      {"2002:7f00:1::", false},
      {"2002:a9fe:a9fe::1", false},
      {"2002:808:808::1", true},
      {"64:ff9b:1::7f00:1", false},
      {"64:ff9b:1:a00:1:100::", false},
      {"64:ff9b:1::808:808", false},  // the other place of the /48 holds 0.0.0.0
  };
  for (const auto& c : cases) EXPECT_EQ(publicText(c.address), c.allowed) << c.address;
  EXPECT_FALSE(mcpMediaAddressPublic(std::nullopt));
}

TEST(McpDownloadGuard, OwnInterfaceAddressesAreRefused) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int seen = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    auto a = McpIpAddress::fromSockaddr(i->ifa_addr);
    if (!a) continue;
    ++seen;
    EXPECT_FALSE(mcpMediaAddressPublic(a)) << a->text();
  }
  freeifaddrs(list);
  EXPECT_GT(seen, 0);
}

TEST(McpDownloadGuard, IpLiteralsAreStrict) {
  // Only four decimal parts without leading zeros, or IPv6 without a zone, are literals.
  for (std::string_view text : {"1.2.3.4", "::1", "::ffff:1.2.3.4", "2001:db8::"})
    EXPECT_TRUE(McpIpAddress::parse(text).has_value()) << text;
  for (std::string_view text : {"0177.0.0.1", "127.1", "0x7f.0.0.1", "2130706433", "01.2.3.4", "fe80::1%eth0", "", "a.b"})
    EXPECT_FALSE(McpIpAddress::parse(text).has_value()) << text;
}

TEST(McpDownloadGuard, BlockedRanges) {
  ASSERT_EQ(mcpMediaBlockedRanges().size(), 10u);
  auto r = mcpMediaRange("100.64.0.0/10");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->contains(*McpIpAddress::parse("100.100.1.1")));
  EXPECT_FALSE(r->contains(*McpIpAddress::parse("100.128.0.0")));
  EXPECT_FALSE(r->contains(*McpIpAddress::parse("::ffff:100.100.1.1")));
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "nowhere/8", "::/129", "10.0.0.0/x"})
    EXPECT_FALSE(mcpMediaRange(bad)) << bad;
}

TEST(McpDownloadGuardDeathTest, BrokenRangeStopsTheProgram) {
  static constexpr std::string_view texts[] = {"10.0.0.0/8", "10.0.0/8"};
  EXPECT_EXIT(mcpMediaRangesOrExit(texts), testing::ExitedWithCode(2),
              "invalid media download range '10.0.0/8': ");
}

TEST(McpDownloadGuard, LocalHostNames) {
  struct Case {
    std::string_view host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},   {"localhost.", true},       {"LOCALHOST", true},        {"ip6-loopback", true},
      {"ip6-localhost", true}, {"broadcasthost", true},  {"app.localhost", true},    {"printer.local", true},
      {"nas.localdomain", true}, {"db.internal", true},  {"router.home.arpa", true}, {"intranet", true},
      {"2130706433", true},  {"0x7f000001", true},       {"fe80::1%eth0", true},     {"example.com", false},
      {"images.example.com.", false}, {"local.example.com", false}, {"0177.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpMediaHostLocal(c.host), c.local) << c.host;
}

TEST(McpDownloadGuard, SourceArgument) {
  const auto allowed = mcpMediaAddressAllowed();
  struct Case {
    std::string_view url;
    std::string_view refusal;  // "" when it passes
  };
  const Case cases[] = {
      {"https://images.example.com/a.png", ""},
      {"  HTTPS://images.example.com/a.png ", ""},
      {"http://93.184.215.14:8080/x.jpg", ""},
      {"ftp://images.example.com/a.png",
       "argument 'downloadFromUrl' must be an http or an https URL, and 'ftp://images.example.com/a.png' is of the "
       "scheme 'ftp'"},
      {"images.example.com/a.png",
       "argument 'downloadFromUrl' must be an http or an https URL, and 'images.example.com/a.png' names no scheme "
       "of its own"},
      {"//images.example.com/a.png",
       "argument 'downloadFromUrl' must be an http or an https URL, and '//images.example.com/a.png' names no "
       "scheme of its own"},
      {"ftp://user:secret@example.com/",
       "argument 'downloadFromUrl' must be an http or an https URL, and 'ftp://user:xxxxx@example.com/' is of the "
       "scheme 'ftp'"},
      {"file:///etc/passwd",
       "argument 'downloadFromUrl' must be an http or an https URL, and 'file:///etc/passwd' is of the scheme 'file'"},
      {"file:/etc/passwd",
       "argument 'downloadFromUrl' must be an http or an https URL, and 'file:/etc/passwd' is of the scheme 'file'"},
      {"ftp://user:secret@/a.png",
       "argument 'downloadFromUrl' must be an http or an https URL, and 'ftp://user:xxxxx@/a.png' is of the scheme "
       "'ftp'"},
      {"http:///a.png", "argument 'downloadFromUrl' names no host"},
      {"https:a.png", "argument 'downloadFromUrl' names no host"},
      {"http://127.0.0.1/a.png",
       "argument 'downloadFromUrl' names '127.0.0.1', an address of this machine or of a network around it: this "
       "service downloads only from the public internet"},
      {"http://[::1]:8080/a.png",
       "argument 'downloadFromUrl' names '::1', an address of this machine or of a network around it: this service "
       "downloads only from the public internet"},
      {"http://10.1.2.3/", "argument 'downloadFromUrl' names '10.1.2.3', an address"},
      {"http://169.254.169.254/latest/meta-data", "argument 'downloadFromUrl' names '169.254.169.254', an address"},
      {"http://100.64.0.1/", "argument 'downloadFromUrl' names '100.64.0.1', an address"},
      {"http://[::ffff:192.168.0.1]/", "argument 'downloadFromUrl' names '::ffff:192.168.0.1', an address"},
      {"http://localhost./a.png",
       "argument 'downloadFromUrl' names 'localhost.', a host of this machine or of a network around it: this "
       "service downloads only from the public internet"},
      {"http://printer.local/a.png", "argument 'downloadFromUrl' names 'printer.local', a host"},
      {"http://router.home.arpa/", "argument 'downloadFromUrl' names 'router.home.arpa', a host"},
      {"http://intranet/a.png", "argument 'downloadFromUrl' names 'intranet', a host"},
      {"http://2130706433/a.png", "argument 'downloadFromUrl' names '2130706433', a host"},
      {"http://[fe80::1%25eth0]/", "argument 'downloadFromUrl' names 'fe80::1%eth0', a host"},
      {"http://exa mple.com/", "argument 'downloadFromUrl' must be a URL: parse \"http://exa mple.com/\": invalid "
                               "character \" \" in host name"},
      {"http://%31%32%37.0.0.1/", "argument 'downloadFromUrl' must be a URL: parse \"http://%31%32%37.0.0.1/\": "
                                  "invalid URL escape \"%31\""},
      {"http://example.com:80x/", "argument 'downloadFromUrl' must be a URL: parse \"http://example.com:80x/\": "
                                  "invalid port \":80x\" after host"},
  };
  for (const auto& c : cases) {
    Json args = {{"downloadFromUrl", std::string(c.url)}};
    auto url = mcpMediaSource(args, allowed);
    if (c.refusal.empty()) {
      EXPECT_TRUE(url) << c.url << ": " << url.error().text();
    } else {
      ASSERT_FALSE(url) << c.url;
      EXPECT_TRUE(url.error().text().starts_with(c.refusal)) << c.url << ": " << url.error().text();
    }
  }
  EXPECT_EQ(mcpMediaSource(Json::object(), allowed).error().text(), "argument 'downloadFromUrl' is required");
  EXPECT_EQ(mcpMediaSource(Json{{"downloadFromUrl", 3}}, allowed).error().text(),
            "argument 'downloadFromUrl' must be a string");
}

TEST(McpDownloadGuard, UrlTextMasksThePassword) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"https://user:secret@example.com/a b.png?x=1#top", "https://user:xxxxx@example.com/a%20b.png?x=1#top"},
      {"https://user@example.com/a.png", "https://user@example.com/a.png"},
      {"HTTP://Example.com", "http://Example.com"},
      {"https://example.com/caf%C3%A9.png", "https://example.com/caf%C3%A9.png"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(mcpMediaUrlText(*url), c.out);
  }
  auto url = parseUrl("https://user:secret@example.com:8443/a");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), "8443");
  EXPECT_EQ(*url->password, "secret");
}

TEST(McpDownloadGuard, DialOrderPutsIpv4First) {
  std::vector<McpIpAddress> in;
  for (std::string_view t : {"2001:4860::1", "8.8.8.8", "2606:4700::1", "::ffff:1.1.1.1", "9.9.9.9"})
    in.push_back(*McpIpAddress::parse(t));
  std::vector<std::string> out;
  for (const auto& a : mcpMediaDialOrder(in)) out.push_back(a.text());
  EXPECT_EQ(out, (std::vector<std::string>{"8.8.8.8", "::ffff:1.1.1.1", "9.9.9.9", "2001:4860::1", "2606:4700::1"}));
}
