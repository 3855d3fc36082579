#include <algorithm>

#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "loopback_http.hpp"
#include "mcp/media/download_fetch.hpp"

using namespace tandem;
using tandem::testutil::httpAnswer;
using tandem::testutil::LoopbackHttp;
using tandem::testutil::requestPath;

namespace {

constexpr int64_t smallLimit = 1000;

std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool isLoopback(const McpIpAddress& a) { return !a.v6 && a.bytes[0] == 127; }

// The real address test with the loopback network let through, and a resolver of test names.
McpMediaNet loopbackNet() {
  McpMediaNet net;
  net.addressAllowed = [](const McpIpAddress& a) { return isLoopback(a) || mcpMediaAddressPublic(a); };
  net.resolve = [](const std::string& host) -> Result<std::vector<McpIpAddress>> {
    auto list = [](std::initializer_list<std::string_view> texts) {
      std::vector<McpIpAddress> out;
      for (auto t : texts) out.push_back(*McpIpAddress::parse(t));
      return out;
    };
    if (host == "files.example.com") return list({"127.0.0.1"});
    if (host == "mixed.example.com") return list({"10.1.2.3", "127.0.0.1"});
    if (host == "fallback.example.com") return list({"127.0.0.2", "127.0.0.1"});
    return failf("lookup {}: no such host", host);
  };
  return net;
}

// The real address test with the resolver of test names.
McpMediaNet guardedNet() {
  McpMediaNet net = loopbackNet();
  net.addressAllowed = mcpMediaAddressAllowed();
  return net;
}

Url urlOf(const std::string& text) { return *parseUrl(text); }

// The whole body, or the error of the read that failed; stops after limit + 1 bytes.
Result<std::string> readBody(McpMediaBody& body, int64_t limit) {
  std::string out;
  char buf[4096];
  while (static_cast<int64_t>(out.size()) <= limit) {
    // Never more than one byte past the limit, as the library's writer reads.
    size_t want = std::min(sizeof buf, static_cast<size_t>(limit + 1 - static_cast<int64_t>(out.size())));
    auto n = body.read(buf, want);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

const McpMediaCancelled never = [] { return false; };

// The routes of the test server.
void route(const std::string& head, const std::function<bool(std::string_view)>& send) {
  std::string path = requestPath(head);
  std::string png(smallLimit, 'p');
  if (path == "/ok.png") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", "PNGDATA"));
  else if (path == "/exact") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", png));
  else if (path == "/over") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", png + "x"));
  else if (path == "/stream-over") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", png + "x", true));
  else if (path == "/stream-exact") send(httpAnswer("200 OK", "Content-Type: image/png\r\n", png, true));
  else if (path == "/gzip")
    send(httpAnswer("200 OK", "Content-Type: text/plain; charset=utf-8\r\nContent-Encoding: gzip\r\n",
                    gzipOf("hello, unpacked")));
  else if (path == "/bomb")
    send(httpAnswer("200 OK", "Content-Type: image/svg+xml\r\nContent-Encoding: gzip\r\n",
                    gzipOf(std::string(10 * 1024 * 1024, '\0'))));
  else if (path.starts_with("/signed/")) send(httpAnswer("200 OK", "Content-Type: image/png\r\n", "PNG"));
  else if (path == "/jpeg") send(httpAnswer("200 OK", "Content-Type:  Image/JPEG ; q=1\r\n", "JPEG"));
  else if (path == "/html") send(httpAnswer("200 OK", "Content-Type: text/html\r\n", "<p>"));
  else if (path == "/jpg") send(httpAnswer("200 OK", "Content-Type: image/jpg\r\n", "x"));
  else if (path == "/notype") send(httpAnswer("200 OK", "", "x"));
  else if (path == "/octet") send(httpAnswer("200 OK", "Content-Type: application/octet-stream\r\n", "x"));
  else if (path == "/missing") send(httpAnswer("404 Not Found", "Content-Type: text/plain\r\n", "no"));
  else if (path == "/private") send(httpAnswer("302 Found", "Location: http://10.1.2.3/x.png\r\n", ""));
  else if (path == "/ftp") send(httpAnswer("301 Moved Permanently", "Location: ftp://files.example.com/x.png\r\n", ""));
  else if (path == "/no-location") send(httpAnswer("302 Found", "Content-Type: image/png\r\n", "x"));
  else if (path.starts_with("/r/")) {
    int n = std::stoi(path.substr(3));
    if (n == 0) send(httpAnswer("200 OK", "Content-Type: image/gif\r\n", "GIF89a"));
    else send(httpAnswer("302 Found", "Location: /r/" + std::to_string(n - 1) + "\r\n", ""));
  } else send(httpAnswer("500 Internal Server Error", "", ""));
}

}  // namespace

class McpDownloadFetch : public testing::Test {
 protected:
  LoopbackHttp server{route};
  std::string at(std::string_view path) { return server.url(path); }
  std::string named(std::string_view host, std::string_view path) {
    return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
  }
};

TEST_F(McpDownloadFetch, ServesTheBodyWithItsExtension) {
  auto answer = mcpMediaFetch(loopbackNet(), urlOf(at("/ok.png")), smallLimit, never);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->extension, "png");
  EXPECT_EQ(answer->declaredLength, 7);
  EXPECT_EQ(*readBody(*answer->body, smallLimit), "PNGDATA");
  auto head = server.heads().at(0);
  EXPECT_NE(head.find("User-Agent: builder-tandem/1.1.12\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Encoding: gzip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("GET /ok.png HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept:"), std::string::npos) << head;
}

// A signed URL is checked byte for byte by its server: its escapes go out as written.
TEST_F(McpDownloadFetch, TheRequestLineCarriesThePathAndQueryAsWritten) {
  for (auto [asked, sent] : std::vector<std::pair<std::string, std::string>>{
           {"/signed/a%2Fb%c3%bc.png?sig=AB%2BCD%3d%3D&ct=image%2Fpng",
            "/signed/a%2Fb%c3%bc.png?sig=AB%2BCD%3d%3D&ct=image%2Fpng"},
           {"/signed/\xc3\xbc.png?x=%7E%7e", "/signed/%C3%BC.png?x=%7E%7e"},
           {"/signed/x.png?", "/signed/x.png?"},
       }) {
    auto answer = mcpMediaFetch(loopbackNet(), urlOf(at(asked)), smallLimit, never);
    ASSERT_TRUE(answer) << asked << ": " << answer.error().text();
    EXPECT_EQ(requestPath(server.heads().back()), sent);
  }
}

TEST_F(McpDownloadFetch, TypesAndStatusesThatArePenalised) {
  struct Case {
    std::string_view path;
    std::string refusal;  // after the URL
  };
  const Case cases[] = {
      {"/missing", "' answered '404 Not Found', and this service takes files only from a URL that serves one"},
      {"/html", "' serves a file of the type 'text/html', and the media library holds no file of that kind"},
      {"/jpg", "' serves a file of the type 'image/jpg', and the media library holds no file of that kind"},
      {"/octet",
       "' serves a file of the type 'application/octet-stream', and the media library holds no file of that kind"},
      {"/notype", "' names no type of the file it serves, and the media library holds only the files of the kinds it knows"},
      {"/no-location", "' answered '302 Found', and this service takes files only from a URL that serves one"},
  };
  for (const auto& c : cases) {
    std::string url = at(c.path);
    auto answer = mcpMediaFetch(loopbackNet(), urlOf(url), smallLimit, never);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error().text(), "'" + url + c.refusal);
    EXPECT_TRUE(mcpMediaPenalised(answer.error())) << c.path;
  }
}

TEST_F(McpDownloadFetch, MediaTypeOfTheHeader) {
  auto answer = mcpMediaFetch(loopbackNet(), urlOf(at("/jpeg")), smallLimit, never);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->mediaType, "image/jpeg");
  EXPECT_EQ(answer->extension, "jpg");
  EXPECT_EQ(mcpMediaContentType(""), "");
  EXPECT_EQ(mcpMediaContentType("audio/OGG;codecs=opus"), "audio/ogg");
  EXPECT_EQ(mcpMediaServedExtension("audio/ogg"), "ogg");
  EXPECT_EQ(mcpMediaServedExtension("video/ogg"), "ogg");
  EXPECT_EQ(mcpMediaServedExtension("audio/mp4"), "m4a");
  EXPECT_EQ(mcpMediaServedExtension("image/apng"), "png");
  EXPECT_EQ(mcpMediaServedExtension("application/octet-stream"), "");
}

TEST_F(McpDownloadFetch, SizesAroundTheLimit) {
  // A declared length of the limit passes, one byte more is refused before the body is read.
  auto exact = mcpMediaFetch(loopbackNet(), urlOf(at("/exact")), smallLimit, never);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(readBody(*exact->body, smallLimit)->size(), 1000u);

  auto over = mcpMediaFetch(loopbackNet(), urlOf(at("/over")), smallLimit, never);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "the file '" + at("/over") +
                                     "' serves is 1001 bytes, larger than the 0 MB this service takes "
                                     "('maxMediaFileDownloadSize')");
  EXPECT_FALSE(mcpMediaPenalised(over.error()));

  // Without a declared length the reader sees the limit plus one and stops there.
  auto streamed = mcpMediaFetch(loopbackNet(), urlOf(at("/stream-over")), smallLimit, never);
  ASSERT_TRUE(streamed) << streamed.error().text();
  EXPECT_FALSE(streamed->declaredLength);
  EXPECT_EQ(readBody(*streamed->body, smallLimit)->size(), 1001u);
  auto streamedExact = mcpMediaFetch(loopbackNet(), urlOf(at("/stream-exact")), smallLimit, never);
  ASSERT_TRUE(streamedExact);
  EXPECT_EQ(readBody(*streamedExact->body, smallLimit)->size(), 1000u);
}

TEST_F(McpDownloadFetch, GzipIsUnpackedAndCountedUnpacked) {
  auto small = mcpMediaFetch(loopbackNet(), urlOf(at("/gzip")), smallLimit, never);
  ASSERT_TRUE(small) << small.error().text();
  EXPECT_FALSE(small->declaredLength);  // the length of the packed bytes counts as absent
  EXPECT_EQ(*readBody(*small->body, smallLimit), "hello, unpacked");

  // Ten megabytes of zeros in a few kilobytes: the reader stops at the limit plus one.
  auto bomb = mcpMediaFetch(loopbackNet(), urlOf(at("/bomb")), smallLimit, never);
  ASSERT_TRUE(bomb) << bomb.error().text();
  EXPECT_FALSE(bomb->declaredLength);
  EXPECT_EQ(readBody(*bomb->body, smallLimit)->size(), 1001u);
}

TEST_F(McpDownloadFetch, RedirectChains) {
  auto four = mcpMediaFetch(loopbackNet(), urlOf(at("/r/4")), smallLimit, never);
  ASSERT_TRUE(four) << four.error().text();
  EXPECT_EQ(four->extension, "gif");
  EXPECT_EQ(urlString(four->url), at("/r/0"));
  EXPECT_EQ(server.heads().size(), 5u);

  auto five = mcpMediaFetch(loopbackNet(), urlOf(at("/r/5")), smallLimit, never);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().text(),
            "failed downloading '" + at("/r/5") + "': Get \"" + at("/r/0") + "\": stopped after 5 redirects");
  EXPECT_FALSE(mcpMediaPenalised(five.error()));
  EXPECT_EQ(server.heads().size(), 10u);  // five more requests, none to /r/0
}

TEST_F(McpDownloadFetch, RedirectTargetsPassTheUrlCheck) {
  auto priv = mcpMediaFetch(loopbackNet(), urlOf(at("/private")), smallLimit, never);
  ASSERT_FALSE(priv);
  EXPECT_EQ(priv.error().text(), "failed downloading '" + at("/private") +
                                     "': Get \"http://10.1.2.3/x.png\": argument 'downloadFromUrl' names '10.1.2.3', "
                                     "an address of this machine or of a network around it: this service downloads "
                                     "only from the public internet");
  EXPECT_FALSE(mcpMediaPenalised(priv.error()));

  auto ftp = mcpMediaFetch(loopbackNet(), urlOf(at("/ftp")), smallLimit, never);
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().text().find("is of the scheme 'ftp'"), std::string::npos) << ftp.error().text();
}

TEST_F(McpDownloadFetch, TheDialReachesCheckedAddressesOnly) {
  // A name that resolves to loopback only is refused at the dial, with nothing sent.
  auto refused = mcpMediaFetch(guardedNet(), urlOf(named("files.example.com", "/ok.png")), smallLimit, never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "failed downloading '" + named("files.example.com", "/ok.png") + "': Get \"" +
                named("files.example.com", "/ok.png") +
                "\": host 'files.example.com' resolves to addresses of this machine or of a network around it only: "
                "this service downloads only from the public internet");
  EXPECT_TRUE(server.heads().empty());

  // Decimal, octal and short IPv4 forms are names: the system resolves them, the dial judges them.
  for (std::string_view host : {"0177.0.0.1", "127.1", "0x7f.0.0.1"}) {
    auto numeric = mcpMediaFetch(mcpMediaNet(), urlOf(named(host, "/ok.png")), smallLimit, never);
    ASSERT_FALSE(numeric) << host;
    EXPECT_NE(numeric.error().text().find("host '" + std::string(host) + "' resolves to addresses of this machine"),
              std::string::npos)
        << numeric.error().text();
  }
  EXPECT_TRUE(server.heads().empty());

  // A name with a refused and an allowed address is reached at the allowed one only; the name
  // checked is the name curl sends.
  auto mixed = mcpMediaFetch(loopbackNet(), urlOf(named("mixed.example.com", "/ok.png")), smallLimit, never);
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_NE(server.heads().at(0).find("Host: mixed.example.com:"), std::string::npos);

  // An address that does not connect moves on to the next.
  auto fallback = mcpMediaFetch(loopbackNet(), urlOf(named("fallback.example.com", "/ok.png")), smallLimit, never);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(*readBody(*fallback->body, smallLimit), "PNGDATA");
}

TEST_F(McpDownloadFetch, FailuresOfTheExchangeAreNotPenalised) {
  auto unknown = mcpMediaFetch(loopbackNet(), urlOf(named("nowhere.example.com", "/x.png")), smallLimit, never);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "failed downloading '" + named("nowhere.example.com", "/x.png") + "': Get \"" +
                                        named("nowhere.example.com", "/x.png") +
                                        "\": lookup nowhere.example.com: no such host");
  EXPECT_FALSE(mcpMediaPenalised(unknown.error()));

  auto closedPort = mcpMediaFetch(loopbackNet(), urlOf("http://127.0.0.1:1/x.png"), smallLimit, never);
  ASSERT_FALSE(closedPort);
  EXPECT_NE(closedPort.error().text().find("dial tcp 127.0.0.1:1: connect: connection refused"), std::string::npos)
      << closedPort.error().text();
  EXPECT_FALSE(mcpMediaPenalised(closedPort.error()));

  // A port that the URL check lets through but no socket can have fails as a dial.
  auto badPort = mcpMediaFetch(loopbackNet(), urlOf("http://127.0.0.1:99999/x.png"), smallLimit, never);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().text(), "failed downloading 'http://127.0.0.1:99999/x.png': Get "
                                    "\"http://127.0.0.1:99999/x.png\": dial tcp: address 99999: invalid port");
}

TEST(McpDownloadFetchCancel, AClosedCallStopsTheDownload) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> release{false};
  LoopbackHttp server([&](const std::string&, const std::function<bool(std::string_view)>& send) {
    send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\nfirst");
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto answer = mcpMediaFetch(loopbackNet(), urlOf(server.url("/slow.png")), 1 << 20, [&] { return cancelled.load(); });
  ASSERT_TRUE(answer) << answer.error().text();
  char buf[64];
  auto first = answer->body->read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "first");
  cancelled = true;  // the call's connection closed while the server stalls
  auto next = answer->body->read(buf, sizeof buf);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "context canceled");
  release = true;
}
