// Reading HTTP requests from peers with every header field and every read buffer bounded, so that
// no request can throw out of the parser or grow memory without end.
#pragma once
#include <cstddef>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/heap.hpp"

namespace tandem {

// As much header as a Go server accepts by default.
inline constexpr size_t maxRequestHeaderBytes = size_t{1} << 20;
// Beast keeps a field name or value of at most 65533 bytes and throws std::length_error past it,
// from inside the read; a longer one is refused as an over-long header instead.
inline constexpr size_t maxHeaderFieldBytes = 65533;
// Room for a whole header and one more read. It also bounds a chunk-size line with its
// extensions, which neither the header nor the body limit covers.
inline constexpr size_t maxReadBufferBytes = maxRequestHeaderBytes + 65536;

// A request parser into a string body, whose header is limited to maxRequestHeaderBytes and
// whose fields are limited to maxHeaderFieldBytes each (both fail with http::error::header_limit).
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::string_body> {
 public:
  RequestParser() { header_limit(static_cast<std::uint32_t>(maxRequestHeaderBytes)); }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (nameText.size() > maxHeaderFieldBytes || value.size() > maxHeaderFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    get().insert(name, nameText, value);
  }
};

// The read buffer of one connection, bounded by maxReadBufferBytes (a read that would go past
// it fails with http::error::buffer_overflow).
inline boost::beast::flat_buffer boundedReadBuffer() { return boost::beast::flat_buffer(maxReadBufferBytes); }

// The header of the next request; the error of the read, if any.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> readRequestHeader(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                     RequestParser& parser) {
  auto [ec, n] = co_await boost::beast::http::async_read_header(stream, buffer, parser,
                                                                boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  noteHeapActivity();
  co_return ec;
}

// The rest of the request (its body) after readRequestHeader, or the whole request.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> readRequestRest(Stream& stream, boost::beast::flat_buffer& buffer,
                                                                   RequestParser& parser) {
  // A body that came in the same reads as its header is parsed from the buffer here: an
  // asynchronous read that needs no I/O still posts its completion, and another thread
  // resumes the coroutine.
  parser.eager(true);
  while (!parser.is_done() && buffer.size() > 0) {
    boost::system::error_code ec;
    size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) break;
    if (ec) co_return ec;
    if (used == 0) break;
  }
  if (parser.is_done()) co_return boost::system::error_code();
  auto [ec, n] = co_await boost::beast::http::async_read(stream, buffer, parser,
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace tandem
