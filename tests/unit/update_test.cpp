/*
 * Runs handleUpdate against a loopback HTTP server, a scratch program folder and a shell script
 * standing in for systemctl, then checks the returned error text, the installed file and the
 * recorded restarts. The fixture prepares the folder, key and source settings. A test then points
 * the source at a server, usually through serve(), and calls update(), which swaps standard output
 * for a file during the run. Answers are made on the server's own thread, so the request list it
 * shares with the test is locked.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "update/update.hpp"
#include "test_util.hpp"

namespace tandem {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A plain HTTP/1.1 server on a free loopback port, one connection at a time, every answer made by
// the test's handler and followed by a close.
class TestHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so url() is valid at once and an early connection waits for the thread's
  // first accept.
  explicit TestHttpServer(Handler handler)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        handler_(std::move(handler)) {
    thread_ = std::thread([this] { loop(); });
  }
  // The flag is set before the wake-up connection, because accept() blocks and the loop looks at
  // the flag only after it returns. In the other order the loop could start reading from the
  // silent wake socket, which stays open until after join(), and neither side would finish.
  ~TestHttpServer() {
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Returns a copy taken under the lock, since the server thread may append while a test is
  // looking.
  std::vector<HttpRequest> requests() {
    std::scoped_lock lock(m_);
    return requests_;
  }

 private:
  // A connection that closes or fails before a full request is dropped without being recorded. The
  // handler runs on this thread, so what it captures by reference has to live until the destructor
  // has joined.
  void loop() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopping_ || ec) return;
      beast::flat_buffer buf;
      HttpRequest req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      {
        std::scoped_lock lock(m_);
        // Recorded before the answer is made, so a client that has its response can rely on
        // finding its request in requests().
        requests_.push_back(req);
      }
      HttpResponse res = handler_(req);
      // The header is an instruction from the handler to this loop and isn't sent. With "5" and a
      // 22-byte body the client reads "Content-Length: 22", then five bytes, then the end of the
      // connection.
      if (auto cut = res.find("x-truncate"); cut != res.end()) {
        // An answer that announces its whole body and breaks off after a few bytes.
        std::string raw = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", res.body().size(),
                                      res.body().substr(0, std::stoul(std::string(cut->value()))));
        asio::write(s, asio::buffer(raw), ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
        continue;
      }
      // The whole body goes out as one chunk with its size in hexadecimal, so 22 bytes are
      // preceded by "16"; the zero-sized chunk ends the body.
      if (res.find("x-chunked") != res.end()) {
        // A body of no announced length.
        std::string raw = fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                                      res.body().size(), res.body());
        asio::write(s, asio::buffer(raw), ec);
        s.shutdown(tcp::socket::shutdown_both, ec);
        continue;
      }
      res.version(11);
      res.keep_alive(false);
      // Fills in Content-Length from the body, so it has to come after the body is final and
      // before the write.
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // Declared before the acceptor, which is built from it; members are initialised in declaration
  // order and destroyed in reverse.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::mutex m_;
  std::vector<HttpRequest> requests_;  // guarded by m_
  std::thread thread_;
};

HttpResponse answer(http::status status, std::string body) {
  HttpResponse res(status, 11);
  res.body() = std::move(body);
  return res;
}

// Four characters for each group of up to three bytes, plus one for the NUL that EVP_EncodeBlock
// appends. A 64-byte signature gets 4 * 22 + 1 = 89 characters, and the resize to the returned 88
// drops the NUL.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An Ed25519 key pair made for the test, with its public key in the three accepted forms.
struct KeyPair {
  // Derives the forms from one key: 32 raw bytes, 64 hex digits and a PEM block. The loop variable
  // is unsigned so that bytes from 0x80 up print as two digits. The PEM text is copied out because
  // the pointer belongs to the memory BIO, which is freed at the end of the constructor.
  KeyPair() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key.get(), raw, &len);
    rawBytes.assign(reinterpret_cast<char*>(raw), len);
    for (unsigned char c : rawBytes) hex += fmt::format("{:02x}", c);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  // Ed25519 takes the message whole and does its own hashing, hence the null digest and the single
  // EVP_DigestSign call. The signature is 64 bytes, returned as base64.
  std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return base64(std::string(reinterpret_cast<char*>(sig), len));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string rawBytes, hex, pem;
};

using testutil::readAll;
using testutil::writeText;

constexpr const char* service = "velmora-builder-tandem";
// Compared with the posted body character by character, so field order and spacing count. The
// version has to stay equal to the one update() passes.
constexpr const char* requestJson = "{\"version\":\"1.1.12\",\"architecture\":\"linux-amd64\"}";

class UpdateTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs apart; the removal clears what an aborted run with
  // the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("update-test-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    programDir_ = dir_ / "program";
    fs::create_directories(programDir_);
    writeText(programDir_ / "builder-tandem-linux", "old program");
    fs::path script = dir_ / "systemctl";
    // Appends its arguments to "calls" in its own folder, one line per call. If a file
    // "fail-<first argument>" lies there, it prints that file to standard error and exits with 3,
    // which is how a test makes a restart fail.
    writeText(script,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$@\" >> \"$d/calls\"\n"
              "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 3; fi\n"
              "exit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    source_.host.systemctl = script.string();
    source_.allowPlainHttp = true;
    source_.publicKey = keys_.pem;
    // The account running the tests, so that both name lookups succeed unless a test replaces
    // them.
    user_ = ::getpwuid(::getuid())->pw_name;
    group_ = ::getgrgid(::getgid())->gr_name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An update service whose answer `respData` makes from the download address, "/download"
  // answered by `download`.
  void serve(std::function<std::string(const std::string&)> respData,
             HttpResponse download = answer(http::status::ok, payload_)) {
    // The handler keeps copies of both parameters because it outlives this call. It asks server_
    // for the address only when a request arrives, as the port isn't known until the server has
    // been built.
    server_ = std::make_unique<TestHttpServer>([=, this](const HttpRequest& req) {
      if (req.target() == "/api/get-tandem-update")
        return answer(http::status::ok, respData(server_->url() + "/download"));
      if (req.target() == "/download") return download;
      return answer(http::status::not_found, "no such path");
    });
    source_.address = server_->url();
  }
  // The usual answer: a version, the download address and the signature of the payload.
  static std::function<std::string(const std::string&)> offer(std::string version,
                                                               std::string signature) {
    // The values are pasted in without JSON escaping, so they must not contain quotes or
    // backslashes.
    return [=](const std::string& url) {
      return fmt::format("{{\"Version\":\"{}\",\"Url\":\"{}\",\"Signature\":\"{}\"}}", version, url,
                         signature);
    };
  }

  // Runs the update with standard output captured.
  Status update(bool noRestart = false) {
    // Output buffered so far is flushed to the real standard output first; otherwise it could end
    // up in the captured file. The swap is made on descriptor 1, with a duplicate kept to restore
    // it.
    std::fflush(stdout);
    fs::path out = dir_ / "stdout";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    // The running version is 1.1.12 here, which is what the versions offered by the tests are
    // measured against.
    Status r = handleUpdate(programDir_.string(), service, "1.1.12", user_, noRestart, group_, source_);
    ::dup2(saved, 1);
    ::close(saved);
    stdout_ = readAll(out);
    return r;
  }
  // Without a "calls" file the stream fails to open and the result is empty, meaning that the
  // script never ran.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path program() const { return programDir_ / "builder-tandem-linux"; }
  fs::path temp() const { return programDir_ / "builder-tandem-linux-tmp"; }
  std::string downloadUrl() const { return server_->url() + "/download"; }

  // Static because serve() uses it as a default argument. The literal is split since "E" would
  // otherwise be read as part of the hex escape, and the length is explicit to get past the
  // embedded NUL: 1 + 15 + 1 + 5 = 22.
  static inline const std::string payload_ = std::string("\x7f" "ELF new program\0bytes", 22);
  KeyPair keys_;
  fs::path dir_, programDir_;
  UpdateSource source_;
  std::string user_, group_, stdout_;
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(UpdateTest, SameVersionDownloadsNothing) {
  serve(offer("1.1.12", keys_.sign(payload_)));
  ASSERT_TRUE(update());
  EXPECT_EQ(stdout_, " - Checking for new version...\n");
  auto reqs = server_->requests();
  // A single request shows that the download address was left alone although the offer was
  // complete and properly signed.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method(), http::verb::post);
  EXPECT_EQ(reqs[0].target(), "/api/get-tandem-update");
  EXPECT_EQ(reqs[0][http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(reqs[0].body(), requestJson);
  EXPECT_EQ(readAll(program()), "old program");
  EXPECT_TRUE(calls().empty());
}

TEST_F(UpdateTest, OlderVersionIsInstalledAndTheServiceRestarted) {
  // A link planted under the temporary name is replaced, never written through.
  fs::path victim = dir_ / "victim";
  writeText(victim, "precious");
  fs::create_symlink(victim, temp());
  // 1.0.0 is lower than the running 1.1.12 and is still installed: a differing version is enough,
  // it need not be newer.
  serve(offer("1.0.0", keys_.sign(payload_)));
  ASSERT_TRUE(update());
  EXPECT_EQ(stdout_, " - Checking for new version...\n - Found new version 1.1.12 -> 1.0.0, downloading " +
                         downloadUrl() + "\n");
  EXPECT_EQ(readAll(program()), payload_);
  // Mode 0744: the owner may run and write the file, others may read it.
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // symlink_status looks at the link itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp())));
  EXPECT_EQ(readAll(victim), "precious");
  EXPECT_EQ(calls(), std::vector<std::string>{"restart velmora-builder-tandem"});
}

TEST_F(UpdateTest, EveryFormOfThePublicKeyAndCaseInsensitiveAnswerKeys) {
  for (const std::string& key : {keys_.pem, keys_.hex, base64(keys_.rawBytes)}) {
    SCOPED_TRACE(key);
    // Puts the old content back, or a later round would pass on the file installed by the round
    // before.
    writeText(program(), "old program");
    source_.publicKey = key;
    std::string sig = keys_.sign(payload_);
    serve([sig](const std::string& url) {
      return fmt::format("{{\"version\":\"2.0.0\",\"URL\":\"{}\",\"signature\":\"{}\",\"x\":1}}", url, sig);
    });
    ASSERT_TRUE(update(true));
    EXPECT_EQ(readAll(program()), payload_);
  }
  EXPECT_TRUE(calls().empty());  // no restart asked for
}

TEST_F(UpdateTest, ErrorAnswersOfTheUpdateService) {
  struct Case {
    http::status status;
    std::string body;
    std::string message;
  };
  // Status 400 repeats the request that was sent, 429 has its own wording, and the other two share
  // one. An empty body leaves the message ending in a space.
  const std::vector<Case> cases = {
      {http::status::bad_request, "missing field",
       std::string("failed with invalid request: Request: ") + requestJson + ", Response: missing field"},
      {http::status::too_many_requests, "slow down", "rate limited (status: 429): slow down"},
      {http::status::internal_server_error, "oops", "bad response (status: 500): oops"},
      {http::status::not_found, "", "bad response (status: 404): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestHttpServer server([&](const HttpRequest&) { return answer(c.status, c.body); });
    source_.address = server.url() + "/";
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
  }

  // Well-formed JSON whose version is a number instead of a string, so it is the decoding that
  // fails.
  TestHttpServer bad([](const HttpRequest&) { return answer(http::status::ok, "{\"Version\": 12}"); });
  source_.address = bad.url();
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("json decode failed: ")) << r.error().text();
  EXPECT_EQ(readAll(program()), "old program");
}

TEST_F(UpdateTest, RefusedDownloadsInstallNothing) {
  std::string good = keys_.sign(payload_);
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"404", [&] { serve(offer("2.0.0", good), answer(http::status::not_found, "gone")); },
       "unexpected status 404"},
      {"bad signature", [&] { serve(offer("2.0.0", keys_.sign("other bytes"))); },
       "signature verification failed"},
      {"garbled signature", [&] { serve(offer("2.0.0", "not*base64")); },
       "the signature is not valid base64"},
      {"no signature", [&] { serve(offer("2.0.0", "")); },
       "the update service delivered no signature"},
      {"no key",
       [&] {
         source_.publicKey = "";
         serve(offer("2.0.0", good));
       },
       "no update public key is configured"},
      {"other key",
       [&] {
         // The signature is genuine but made with another key than the one configured.
         source_.publicKey = KeyPair().pem;
         serve(offer("2.0.0", good));
       },
       "signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before each case, because two of the cases replace the key.
    source_.publicKey = keys_.pem;
    c.setUp();
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "update '" + downloadUrl() + "' download failed: " + c.cause);
    EXPECT_EQ(readAll(program()), "old program");
    EXPECT_FALSE(fs::exists(temp()));
  }
  EXPECT_TRUE(calls().empty());
}

HttpResponse truncated(std::string body) {
  HttpResponse res = answer(http::status::ok, std::move(body));
  res.set("x-truncate", "5");
  return res;
}

TEST_F(UpdateTest, NoKeyOrNoSignatureDownloadsNothing) {
  for (bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "no signature" : "no key");
    source_.publicKey = withKey ? keys_.pem : "";
    serve(offer("2.0.0", withKey ? "" : keys_.sign(payload_)));
    ASSERT_FALSE(update());
    auto reqs = server_->requests();
    // The service was asked, but the missing key or signature stopped the update before the
    // download, not after it.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target(), "/api/get-tandem-update");
  }
}

TEST_F(UpdateTest, ADownloadOverTheCapInstallsNothing) {
  // One below the payload's 22 bytes, so the body exceeds the cap by a single byte.
  source_.maxDownloadBytes = static_cast<int64_t>(payload_.size()) - 1;
  // Announced with its length, and sent without one (chunked): both are refused.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    HttpResponse big = answer(http::status::ok, payload_);
    if (chunked) big.set("x-chunked", "1");
    serve(offer("2.0.0", keys_.sign(payload_)), big);
    auto r = update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("update '{}' download failed: the download is larger than {} bytes",
                                            downloadUrl(), payload_.size() - 1));
    EXPECT_EQ(readAll(program()), "old program");
    EXPECT_FALSE(fs::exists(temp()));
  }
  // A download of exactly the cap is accepted, so the limit is inclusive.
  source_.maxDownloadBytes = static_cast<int64_t>(payload_.size());
  serve(offer("2.0.0", keys_.sign(payload_)));
  ASSERT_TRUE(update(true));
  EXPECT_EQ(readAll(program()), payload_);
}

TEST_F(UpdateTest, AnswersThatBreakOff) {
  // Announces 100 bytes and delivers five, so the error has to come from reading the body and not
  // from decoding it.
  TestHttpServer service([](const HttpRequest&) { return truncated(std::string(100, '{')); });
  source_.address = service.url();
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("read body failed: Post \"" + service.url() +
                                           "/api/get-tandem-update\": "))
      << r.error().text();

  // Now the service's answer is whole and the download stops after 5 of 22 bytes, which gives an
  // error naming the temporary file.
  serve(offer("2.0.0", keys_.sign(payload_)), truncated(payload_));
  r = update();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed writing downloaded update to file '" + temp().string() +
                                           "' failed: Get \"" + downloadUrl() + "\": "))
      << r.error().text();
  EXPECT_EQ(readAll(program()), "old program");
  EXPECT_TRUE(calls().empty());
}

TEST_F(UpdateTest, FailedRestartLeavesTheNewFileInstalled) {
  // Makes the script fail on "restart"; its exit status and error output, line feed included,
  // appear in the message.
  writeText(dir_ / "fail-restart", "Unit velmora-builder-tandem.service not found.\n");
  serve(offer("2.0.0", keys_.sign(payload_)));
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed restarting service 'velmora-builder-tandem': exit status 3 - Unit "
            "velmora-builder-tandem.service not found.\n");
  // The file is put in place before the restart and isn't rolled back when that fails.
  EXPECT_EQ(readAll(program()), payload_);
}

TEST_F(UpdateTest, RefusalsBeforeAnyExchange) {
  serve(offer("2.0.0", keys_.sign(payload_)));
  source_.allowPlainHttp = false;
  auto r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "creating request failed: update service address '" + server_->url() + "' is not https");

  source_.allowPlainHttp = true;
  source_.address = "";
  r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "creating request failed: no update service address is configured");

  // The address is still empty here, yet the unknown user is what gets reported: the account
  // lookups come before the address check.
  user_ = "no-such-user-for-tandem";
  r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "user 'no-such-user-for-tandem' lookup failed: user: unknown user no-such-user-for-tandem");
  user_ = ::getpwuid(::getuid())->pw_name;
  group_ = "no-such-group-for-tandem";
  r = update();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "group 'no-such-group-for-tandem' lookup failed: group: unknown group "
                              "no-such-group-for-tandem");
  // The server was up throughout, so an empty list proves that none of the refusals sent a
  // request.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace tandem
