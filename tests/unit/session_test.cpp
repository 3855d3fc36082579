/*
 * Checks the server's message and connection code without a real socket. Rows of literal errors,
 * frames and JSON texts go through the functions under test and are compared with the expected
 * answers. A network failure passes two stages: networkError turns a Boost error code into an
 * Error, and isExpectedFailure judges that by its kind or text and the failed operation. Outgoing
 * payloads are framed by makeOutMessage, queued on a connection and written on an io_context that
 * the test polls by hand. Incoming client frames are relabelled in place by TextFramesAsBinary.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/zlib/error.hpp>

#include "server/connection.hpp"
#include "server/session.hpp"

using namespace tandem;
namespace asio = boost::asio;
namespace beast = boost::beast;

// The verdict depends on the operation too: the read-limit text is expected on a read but not on a
// write. Rows without an ErrorKind are told apart by their text, and wrapped rows show that the
// rule looks beneath the outer message.
TEST(ExpectedFailure, Classification) {
  struct Case {
    const char* name;
    Error err;
    FailureOp op;
    bool want;
  };
  const Case cases[] = {
      {"peer close", Error("websocket: received close frame", ErrorKind::closed).withCode(1001),
       FailureOp::read, true},
      {"wrapped time-out", Error::wrap("outer", Error("write: timed out after 5s", ErrorKind::timeout)),
       FailureOp::write, true},
      {"reset", Error::fromErrno(ECONNRESET, "write"), FailureOp::write, true},
      {"refused", Error::fromErrno(ECONNREFUSED, "read"), FailureOp::read, true},
      {"host unreachable", Error::fromErrno(EHOSTUNREACH, "read"), FailureOp::read, true},
      {"net unreachable", Error::fromErrno(ENETUNREACH, "read"), FailureOp::read, true},
      {"timed out", Error::fromErrno(ETIMEDOUT, "read"), FailureOp::read, true},
      {"broken pipe", Error::fromErrno(EPIPE, "write"), FailureOp::write, false},
      {"eof", Error("EOF", ErrorKind::eof), FailureOp::read, true},
      {"unexpected eof", Error::wrap("x", Error("unexpected EOF", ErrorKind::unexpectedEof)),
       FailureOp::write, true},
      {"limit on read", Error("read: read limited at 786457 bytes"), FailureOp::read, true},
      {"limit is a read rule", Error("read: read limited at 786457 bytes"), FailureOp::write, false},
      {"corrupt deflate", Error("read: flate: corrupt input (invalid distance)"), FailureOp::read, true},
      {"go's deflate phrase", Error("flate: corrupt input before offset 12"), FailureOp::read, true},
      {"bad record MAC, spaces", Error("tls: bad record MAC \n", ErrorKind::tls), FailureOp::write, true},
      {"protocol version", Error("tls: protocol version not supported"), FailureOp::read, true},
      {"other tls", Error("tls: unknown certificate", ErrorKind::tls), FailureOp::read, false},
      {"protocol error", Error("read: bad frame payload"), FailureOp::read, false},
      {"aborted by us", Error::fromErrno(ECANCELED, "read"), FailureOp::read, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isExpectedFailure(c.err, c.op), c.want) << c.name;
}

// Feeds networkError's result to isExpectedFailure, so a wording or kind that one side changes and
// the other no longer recognises fails here.
TEST(ExpectedFailure, NetworkErrorsMapToTheKindsTheRuleKnows) {
  struct Case {
    boost::system::error_code ec;
    // Empty where the wording is left open; only the verdict is checked then.
    std::string text;
    bool expectedOnRead;
  };
  const Case cases[] = {
      {beast::websocket::error::closed, "websocket: received close frame: status = 1001 and reason = \"bye\"", true},
      {asio::error::eof, "EOF", true},
      {beast::http::error::end_of_stream, "EOF", true},
      {asio::ssl::error::stream_truncated, "unexpected EOF", true},
      {beast::websocket::error::message_too_big, "read: read limited at 786457 bytes", true},
      {asio::error::connection_reset, "read: connection reset by peer", true},
      {make_error_code(beast::zlib::error::invalid_distance), "", true},
      {beast::websocket::error::bad_opcode, "", false},
  };
  beast::websocket::close_reason peer(beast::websocket::close_code::going_away, "bye");
  for (const Case& c : cases) {
    Error e = networkError(c.ec, "read", peer);
    if (!c.text.empty()) {
      EXPECT_EQ(e.text(), c.text);
    }
    EXPECT_EQ(isExpectedFailure(e, FailureOp::read), c.expectedOnRead) << e.text();
  }
  // The peer's close code, going_away or 1001, also stays readable as a number, so callers need
  // not parse the text.
  EXPECT_EQ(networkError(beast::websocket::error::closed, "read", peer).code(), 1001);
}

// One segment per layer. fromErrno adds a wrapper of its own for "write", so with Error::wrap
// around it two wrapError segments stand ahead of syscall.Errno.
TEST(ErrorTypeChain, NamesEveryKindOutermostFirst) {
  EXPECT_EQ(buildErrorTypeChain(nullptr), "nil");
  Error e = Error::wrap("failed", Error::fromErrno(ECONNRESET, "write"));
  EXPECT_EQ(buildErrorTypeChain(&e), "/*fmt.wrapError/*fmt.wrapError/syscall.Errno");
  Error closed("websocket: received close frame", ErrorKind::closed);
  EXPECT_EQ(buildErrorTypeChain(&closed), "/websocket.CloseError");
}

// A flag that is false is left out rather than written as false, so a reader must take absence as
// false. The second argument governs isAdmin alone: isAi is written even when that argument is
// false.
TEST(ClientDataJson, FlagsOnlyWhenTrueAndAdminOnlyWhenAsked) {
  Client c;
  c.id = 7;
  c.name = "Fast <Bee>";
  c.color = "#2196F3";
  EXPECT_EQ(encodeClientData(c, true), R"({"id":"7","name":"Fast \u003cBee\u003e","color":"#2196F3"})");
  c.isAdmin = true;
  EXPECT_EQ(encodeClientData(c, true), R"({"id":"7","name":"Fast \u003cBee\u003e","color":"#2196F3","isAdmin":true})");
  EXPECT_EQ(encodeClientData(c, false), R"({"id":"7","name":"Fast \u003cBee\u003e","color":"#2196F3"})");
  c.isAdmin = false;
  c.isAi = true;
  EXPECT_EQ(encodeClientData(c, false), R"({"id":"7","name":"Fast \u003cBee\u003e","color":"#2196F3","isAi":true})");
}

TEST(OutMessage, IsOneUnmaskedTextFrame) {
  struct Case {
    size_t size;
    std::string header;
  };
  // Sizes lie on both sides of each change of form: 125 still fits the second byte, 126 needs two
  // length bytes and 65536 needs eight. Lengths are big-endian, so 786456, or 0x0C0018, ends in 0c
  // 00 18. Headers with zero bytes carry an explicit count, as a plain literal would be cut at the
  // first zero.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {786456, std::string("\x81\x7f\x00\x00\x00\x00\x00\x0c\x00\x18", 10)},
  };
  for (const auto& c : cases) {
    std::string payload(c.size, 'p');
    // The distinct last byte reveals a shifted payload, which equal bytes would hide. Size 0 is
    // left out because back() on an empty string is undefined.
    if (c.size) payload.back() = 'z';
    auto m = makeOutMessage(payload, "w.test");
    EXPECT_EQ(m->frame().substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(m->payload(), payload) << c.size;
    EXPECT_EQ(m->frame().size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(m->website(), "w.test");
    // Written after the room for a header, the payload gets the same frame without a copy.
    std::string buffer(frameHeaderRoom, '\0');
    buffer += payload;
    // Taken before the move, as buffer's contents cannot be relied on afterwards. An unchanged
    // address proves that the payload stayed in place.
    const char* at = buffer.data() + frameHeaderRoom;
    auto inPlace = makeOutMessageInPlace(std::move(buffer), "w.test");
    EXPECT_EQ(inPlace->frame(), m->frame()) << c.size;
    if (c.size > 100) {  // not a short string, which a move copies
      EXPECT_EQ(inPlace->payload().data(), at) << c.size;
    }
  }
}

// A connection without a socket that records what its writer writes.
class RecordingConnection final : public ClientConnection {
 public:
  explicit RecordingConnection(asio::io_context& io) : ClientConnection(io.get_executor(), false) {}
  // Payloads in the order written, copied so that they outlive their messages.
  std::vector<std::string> written;

  asio::awaitable<Result<std::string_view>> readMessage() override { co_return failf("none"); }
  asio::awaitable<Status> acceptUpgrade(const UpgradeRequest&) override { co_return Status{}; }
  asio::awaitable<Status> writeResponse(beast::http::response<beast::http::string_body>) override {
    co_return Status{};
  }
  // Flattens each batch, so tests see order and content but not how messages were grouped. The
  // default error_code reports success.
  asio::awaitable<boost::system::error_code> writeMessages(std::span<const SharedMessage> messages) override {
    for (const auto& m : messages) written.emplace_back(m->payload());
    co_return boost::system::error_code{};
  }

 protected:
  asio::awaitable<void> closeHandshake(const beast::websocket::close_reason&) override { co_return; }
  void closeSocket() override {}
  bool closeUnderWay() const override { return false; }
};

// While a reader holds its thread's wake-ups, relays only queue; the first release starts every
// writer held, in one go, and nothing queued is lost or reordered.
TEST(ClientConnection, HeldWakeUpsStartTheWritersOnRelease) {
  // poll runs the handlers that are ready and returns instead of waiting, so the test needs no
  // threads or sleeps.
  asio::io_context io;
  auto reader = std::make_shared<RecordingConnection>(io);
  auto other = std::make_shared<RecordingConnection>(io);
  auto a = std::make_shared<RecordingConnection>(io);
  auto b = std::make_shared<RecordingConnection>(io);

  a->enqueue(makeOutMessage("unheld", "w.test"));
  io.poll();
  EXPECT_EQ(a->written, std::vector<std::string>{"unheld"});

  // The two holders are never written to; a and b are the receivers whose writers must wait.
  reader->holdWakes();
  other->holdWakes();
  for (const char* p : {"1", "2", "3"}) {
    a->enqueue(makeOutMessage(p, "w.test"));
    b->enqueue(makeOutMessage(p, "w.test"));
  }
  // A poll that runs out of work leaves the context stopped, and a stopped context runs nothing.
  // Without restart the checks for silence below would pass for the wrong reason.
  io.restart();
  io.poll();
  EXPECT_EQ(a->written.size(), 1u);
  EXPECT_TRUE(b->written.empty());

  // One holder's release is enough, though another still holds.
  reader->releaseWakes();
  io.restart();
  io.poll();
  EXPECT_EQ(a->written, (std::vector<std::string>{"unheld", "1", "2", "3"}));
  EXPECT_EQ(b->written, (std::vector<std::string>{"1", "2", "3"}));

  // The remaining holder still holds; its release leaves nothing behind.
  b->enqueue(makeOutMessage("4", "w.test"));
  io.restart();
  io.poll();
  EXPECT_EQ(b->written.size(), 3u);
  other->releaseWakes();
  other->releaseWakes();  // a second release is a no-op
  io.restart();
  io.poll();
  EXPECT_EQ(b->written.back(), "4");

  // With no holder left, enqueue must start the writer by itself again, as it did at the
  // beginning.
  b->enqueue(makeOutMessage("5", "w.test"));
  io.restart();
  io.poll();
  EXPECT_EQ(b->written.back(), "5");
}

// What a receiver does with a compressed message: append the empty block's four bytes and
// inflate raw, with a fresh state for every message.
std::string inflateMessage(std::string_view body) {
  // Zeroed fields make zlib use its own allocator. The negative window bits select raw deflate
  // data with a 32 KiB window and no zlib header or checksum.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string in(body);
  // The count is needed: the literal begins with a zero byte and would append nothing without it.
  in.append("\x00\x00\xff\xff", 4);
  // Room for 2 MiB; a longer message would come back cut, so callers must stay below that.
  std::string out(1 << 21, '\0');
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Data whose last block is not marked final ends in Z_OK, otherwise in Z_STREAM_END, so both are
  // accepted.
  int rc = inflate(&z, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
  // avail_out counts the unused room, so 2097152 less that is the message's length.
  out.erase(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(OutMessage, DeflatedFrameIsOneCompressedMessage) {
  // Repetitive text with a running number, grown to at least 200000 bytes, which compresses well.
  std::string json = "{\"domain\":\"w.test\",\"data\":\"";
  for (int i = 0; json.size() < 200000; ++i) json += fmt::format("element {} of the page, ", i);
  json += "\"}";
  auto m = makeOutMessage(json, "w.test");
  std::string_view frame = m->deflatedFrame();
  ASSERT_GE(frame.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0xC1);  // FIN, RSV1, text
  // The offset 4 used below holds only for this form, so the compressed size must lie between 126
  // and 65535.
  ASSERT_EQ(static_cast<unsigned char>(frame[1]), 126);  // a 16-bit length, unmasked
  // Big-endian: bytes 0x12 and 0x34 give 0x1234, or 4660. The casts keep bytes from 0x80 up from
  // turning negative where char is signed.
  size_t n = static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]);
  ASSERT_EQ(n, frame.size() - 4);
  EXPECT_LT(n, json.size() / 4);
  EXPECT_EQ(inflateMessage(std::string_view(frame).substr(4)), json);
  EXPECT_EQ(m->deflatedFrame().data(), frame.data());  // made once

  // Bytes that do not shrink go out as they are.
  std::string noise;
  // A fixed generator makes the same noise in each run. x wraps modulo 2^32 and only its top byte
  // is used: the first x is 1664525 + 1013904223 = 1015568748, whose top byte is 60.
  uint32_t x = 1;
  for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((x = x * 1664525 + 1013904223) >> 24));
  auto plain = makeOutMessage(noise, "w.test");
  // Equality with the plain frame also means that RSV1 is clear, so a receiver will not try to
  // inflate it.
  EXPECT_EQ(plain->deflatedFrame(), plain->frame());
}

// The one-pass reader answers only for the usual shape, and then as the general decoder does.
TEST(Req, OnePassReaderAgreesWithTheGeneralDecoder) {
  struct Case {
    std::string text;
    bool simple;            // the one-pass reader answers
    std::string domain, data, error;
    bool relay = false;
  };
  const Case cases[] = {
      {R"({"domain":"w.test","lh":"h","pageId":"p","actionType":"x","data":"{\"a\":\"\\n\u00e9\/\"}","relay":true})",
       true, "w.test", "{\"a\":\"\\n\xC3\xA9/\"}", "", true},
      {" {\"data\":\"\xC3\xA9\xE2\x80\xA8\\u2028\",\"other\":null,\"more\":false}\n", true, "",
       "\xC3\xA9\xE2\x80\xA8\xE2\x80\xA8", ""},
      {R"({"Domain":"a"})", false, "a", "", ""},
      {R"({"domain":"a","domain":"b"})", false, "b", "", ""},
      {R"({"domain":"a","Domain":"b","domain":"c"})", false, "c", "", ""},
      // A number past the doubles is ignored under a key that names no field.
      {R"({"domain":"a","foo":1e400,"x":[-1e999]})", false, "a", "", ""},
      {R"({"domain":"a","x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"y":1e400})", false, "a", "", ""},
      {R"({"relay":1e400})", false, "", "", "json: cannot unmarshal number into Go struct field Req.relay of type bool"},
      {R"({"domain":1})", false, "", "", "json: cannot unmarshal number into Go struct field Req.domain of type string"},
      {R"({"relay":"yes"})", false, "", "", "json: cannot unmarshal string into Go struct field Req.relay of type bool"},
      {"{\"data\":\"\xFF\"}", false, "", "\xEF\xBF\xBD", ""},
      {R"({"data":"\ud83d\ude00"})", false, "", "\xF0\x9F\x98\x80", ""},
      // Halves of a pair that stand alone read as U+FFFD; an escaped backslash is no escape.
      {R"({"data":"a\ud800b\udc00\ud800\udc00\\ud800","domain":"d"})", false, "d",
       "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xF0\x90\x80\x80\\ud800", ""},
      {R"({"x":{"y":1},"domain":"q"})", false, "q", "", ""},
      {R"(null)", false, "", "", ""},
      {R"({"domain":"a"} x)", false, "", "", "invalid character 'x' after top-level value"},
      {R"({"domain":"a",})", false, "", "", "invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeSimpleReq(c.text).has_value(), c.simple) << c.text;
    auto req = decodeReq(c.text);
    // A failed decode has no fields to compare, so the row ends here.
    if (!c.error.empty()) {
      ASSERT_FALSE(req) << c.text;
      EXPECT_EQ(req.error().text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(req) << c.text << ": " << req.error().text();
    EXPECT_EQ(req->domain, c.domain) << c.text;
    EXPECT_EQ(req->data, c.data) << c.text;
    EXPECT_EQ(req->relay, c.relay) << c.text;
  }
  // lh is filled in to prove that its value is dropped; the key stays, with an empty string.
  Req r;
  r.domain = "w.test";
  r.lh = "secret";
  r.data = "<\"é\">";
  EXPECT_EQ(encodeReqWithoutLh(r),
            "{\"domain\":\"w.test\",\"lh\":\"\",\"pageId\":\"\",\"actionType\":\"\",\"data\":\"\\u003c\\\"é\\\"\\u003e\",\"relay\":false}");
  // The length of the encoding, counted without writing it, for every kind of escape.
  for (std::string data : {std::string(), std::string("plain"), std::string("<&>\"\\\n\t\x01"),
                           std::string("\xE2\x80\xA8 \xE2\x80\xA9 \xFF\xC3 é 😀"), std::string(5000, '"')}) {
    r.data = data;
    // Both values are tried because true is one byte shorter than false. The 5000 quotes must
    // count as 10000 bytes, since each gains a backslash.
    for (bool relay : {false, true}) {
      r.relay = relay;
      EXPECT_EQ(encodedReqLength(r), encodeReq(r).size()) << data;
    }
  }
}

// Client frames: text opcodes become binary ones at every frame start, however the bytes are
// split across reads; lengths of every size, masks, payload bytes that look like headers and
// control frames pass unchanged.
TEST(TextFramesAsBinary, RelabelsTextFramesWhereverTheReadsSplitThem) {
  // Builds a client frame with the shortest length form: 200 gives FE 00 C8, and 70000 gives FF
  // and eight bytes ending in 01 11 70. The 0x80 in the length byte is the mask bit. The payload
  // is not really masked, which does not matter as it must pass untouched.
  auto frame = [](unsigned char first, size_t length) {
    std::vector<unsigned char> f{first};
    if (length < 126) {
      f.push_back(static_cast<unsigned char>(0x80 | length));
    } else if (length < 65536) {
      f.insert(f.end(), {0x80 | 126, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
    } else {
      f.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<unsigned char>(length >> shift));
    }
    f.insert(f.end(), {1, 2, 3, 4});  // mask
    f.insert(f.end(), length, 0x81);  // payload bytes that look like a text frame's start
    return f;
  };
  struct Part {
    unsigned char in, out;
    size_t length;
  };
  // Only the low four bits change, from 1 to 2, so FIN and RSV1 survive: C1 becomes C2 and 01
  // becomes 02. An empty frame puts the next header right behind its mask.
  const Part parts[] = {{0x81, 0x82, 5},     {0x01, 0x02, 200}, {0x80, 0x80, 0},   {0x89, 0x89, 3},
                        {0xC1, 0xC2, 70000}, {0x82, 0x82, 125}, {0x81, 0x82, 126}, {0x8A, 0x8A, 0}};
  std::vector<unsigned char> stream, expected;
  for (const auto& p : parts) {
    auto in = frame(p.in, p.length), out = frame(p.out, p.length);
    stream.insert(stream.end(), in.begin(), in.end());
    expected.insert(expected.end(), out.begin(), out.end());
  }
  // A step of 1 gives each header byte its own read, and the last step passes all 70519 bytes at
  // once. The relabeller must remember its place between calls, and a fresh one is needed per step
  // because it starts at a frame's first byte.
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, stream.size()}) {
    auto bytes = stream;
    TextFramesAsBinary frames;
    for (size_t at = 0; at < bytes.size(); at += step) frames.pass(bytes.data() + at, std::min(step, bytes.size() - at));
    EXPECT_TRUE(bytes == expected) << "reads of " << step << " bytes";
  }
}

// A 64-bit length with its top bit set is handed up as zero, which the WebSocket layer refuses as
// not canonical, whatever the reads' split; the next frame's header is read as one again.
TEST(TextFramesAsBinary, ZeroesA64BitLengthWithItsTopBitSet) {
  // The length reads 0x8000000000000005. As it is handed up as zero, the frame ends with its four
  // mask bytes and the next one begins right behind them.
  std::vector<unsigned char> stream{0x81, 0x80 | 127, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4};
  std::vector<unsigned char> expected{0x82, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  const std::vector<unsigned char> next{0x81, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0x81};
  stream.insert(stream.end(), next.begin(), next.end());
  expected.insert(expected.end(), next.begin(), next.end());
  // next is 15 bytes long, so this is its first byte; its payload byte 0x81 must stay.
  expected[expected.size() - 15] = 0x82;
  // Reads of 9 end inside the length: the byte with the top bit passes in the first call, and the
  // final 5 must still be zeroed in the second.
  for (size_t step : {size_t{1}, size_t{3}, size_t{9}, stream.size()}) {
    auto bytes = stream;
    TextFramesAsBinary frames;
    for (size_t at = 0; at < bytes.size(); at += step) frames.pass(bytes.data() + at, std::min(step, bytes.size() - at));
    EXPECT_TRUE(bytes == expected) << "reads of " << step << " bytes";
  }
}
