// A packet as whole WebSocket frames, made once and shared by every recipient of a broadcast:
// a server's frames are unmasked, so the bytes are the same for all of them.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tandem {

// Messages from this size on are compressed where per-message deflate was negotiated.
inline constexpr size_t deflateThreshold = 512;

// The bytes a frame header takes at most, which a payload written in place leaves in front.
inline constexpr size_t frameHeaderRoom = 10;

class OutMessage {
 public:
  OutMessage(std::string_view payload, std::string website);
  // A payload that follows frameHeaderRoom free bytes of `buffer`; the header goes in front of
  // it, so the payload is never copied.
  struct InPlace {};
  OutMessage(InPlace, std::string buffer, std::string website);
  OutMessage(const OutMessage&) = delete;
  OutMessage& operator=(const OutMessage&) = delete;

  // The whole uncompressed text frame: header, then payload.
  std::string_view frame() const { return std::string_view(buffer_).substr(start_); }
  std::string_view payload() const { return std::string_view(buffer_).substr(start_ + headerSize_); }
  // The website that failed-write lines name.
  const std::string& website() const { return website_; }
  // The whole text frame compressed for per-message deflate without context takeover and with
  // the full 15-bit window, made by the first recipient that asks; the uncompressed frame when
  // compressing does not pay or fails. Any thread.
  std::string_view deflatedFrame() const;

 private:
  std::string buffer_;
  size_t start_ = 0;
  size_t headerSize_ = 0;
  std::string website_;
  mutable std::once_flag deflateOnce_;
  mutable std::string deflated_;
};
using SharedMessage = std::shared_ptr<const OutMessage>;

inline SharedMessage makeOutMessage(std::string_view payload, std::string website) {
  return std::make_shared<const OutMessage>(payload, std::move(website));
}
inline SharedMessage makeOutMessageInPlace(std::string buffer, std::string website) {
  return std::make_shared<const OutMessage>(OutMessage::InPlace{}, std::move(buffer), std::move(website));
}

// The header of a final, unmasked text frame of `size` payload bytes; `compressed` sets RSV1.
std::string textFrameHeader(size_t size, bool compressed);

// `payload` compressed as one permessage-deflate message: raw deflate, flushed, without the
// final empty block's four bytes. Empty when zlib fails.
std::string deflateMessage(std::string_view payload);

}  // namespace tandem
