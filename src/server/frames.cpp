/*
 * Builds server-to-client WebSocket text frames. A payload is stored behind a reserved gap and its
 * header is written into the end of that gap, so both can be viewed as one frame. A compressed
 * twin is made on first request with a per-thread zlib state and kept in the message; the plain
 * frame stands in when that fails or saves nothing.
 */
#include "server/frames.hpp"

#include <zlib.h>

namespace tandem {
namespace {

// One deflate state per thread, reset for every message: no context is taken over between
// messages, and no connection keeps a compressor of its own.
class Deflater {
 public:
  // Negative window bits select raw deflate, without the zlib header and checksum that
  // permessage-deflate does not carry.
  Deflater() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::string compress(std::string_view in) {
    std::string out;
    if (!ok_ || deflateReset(&z_) != Z_OK) return out;
    // The check after deflate needs at least one byte left over, so the bound gets some slack.
    out.resize(deflateBound(&z_, in.size()) + 16);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z_, Z_SYNC_FLUSH);
    // The bound leaves room for all of it in one call; anything else is a failure.
    if (rc != Z_OK || z_.avail_in != 0 || z_.avail_out == 0) return {};
    size_t used = out.size() - z_.avail_out;
    // A sync flush ends in an empty stored block; the receiver puts these four bytes back before
    // inflating.
    static constexpr std::string_view tail("\x00\x00\xff\xff", 4);
    if (std::string_view(out.data(), used).ends_with(tail)) used -= tail.size();
    out.erase(used);  // only ever shrinks
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

std::string textFrameHeader(size_t n, bool compressed) {
  std::string h;
  h.push_back(static_cast<char>(compressed ? 0xC1 : 0x81));  // FIN, (RSV1,) text
  if (n < 126) {
    h.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    // For 300 bytes (0x012C) this writes 126, 0x01, 0x2C, a header of 4 bytes in all.
    h.push_back(126);
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  } else {
    h.push_back(127);
    for (int i = 0; i < 8; ++i) h.push_back(static_cast<char>((uint64_t(n) >> (56 - 8 * i)) & 0xff));
  }
  return h;
}

std::string deflateMessage(std::string_view payload) {
  if (payload.size() > UINT32_MAX / 2) return {};
  thread_local Deflater deflater;
  return deflater.compress(payload);
}

namespace {
std::string afterHeaderRoom(std::string_view payload) {
  std::string buffer;
  buffer.reserve(frameHeaderRoom + payload.size());
  buffer.append(frameHeaderRoom, '\0');
  buffer.append(payload);
  return buffer;
}
}  // namespace

OutMessage::OutMessage(std::string_view payload, std::string website)
    : OutMessage(InPlace{}, afterHeaderRoom(payload), std::move(website)) {}

OutMessage::OutMessage(InPlace, std::string buffer, std::string website)
    : buffer_(std::move(buffer)), website_(std::move(website)) {
  // Without this padding the subtraction below would wrap; a short buffer ends up as an empty
  // payload.
  if (buffer_.size() < frameHeaderRoom) buffer_.resize(frameHeaderRoom);
  std::string header = textFrameHeader(buffer_.size() - frameHeaderRoom, false);
  headerSize_ = header.size();
  // Right-aligned so that header and payload touch: a 4-byte header starts at 6.
  start_ = frameHeaderRoom - headerSize_;
  buffer_.replace(start_, headerSize_, header);
}

std::string_view OutMessage::deflatedFrame() const {
  // Concurrent callers wait for the first; deflated_ stays unchanged afterwards, so returned views
  // hold as long as the message.
  std::call_once(deflateOnce_, [this] {
    std::string body = deflateMessage(payload());
    if (body.empty() || body.size() >= payload().size()) return;
    deflated_ = textFrameHeader(body.size(), true);
    deflated_ += body;
  });
  return deflated_.empty() ? frame() : std::string_view(deflated_);
}

}  // namespace tandem
