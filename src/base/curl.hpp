// libcurl behind RAII: one transfer driven step by step, so that its caller reads the body in pieces.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "base/error.hpp"

namespace tandem {

// curl_global_init, once per process.
void curlGlobalInit();

// One easy handle run through a multi handle of its own. Nothing is shared between transfers:
// no connection, no DNS cache, no cookies. Not thread-safe; one thread drives it at a time.
class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // The easy handle, for options of the caller's own (callbacks, URL, TLS).
  CURL* easy() { return easy_; }
  // Sets an option; the error names the option's number and curl's text.
  template <class T>
  Status set(CURLoption option, T value) {
    if (!easy_) return failf("curl initialisation failed");
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc != CURLE_OK) return failf("curl option {}: {}", static_cast<int>(option), curl_easy_strerror(rc));
    return {};
  }
  // Asked about once a second and between steps; true stops the transfer with "context canceled".
  void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  // Starts the transfer and drives it until the header of the final (not 1xx) response is in.
  Status start();
  int status() const { return status_; }
  // The status line after the protocol, "404 Not Found".
  const std::string& statusText() const { return statusText_; }
  // The first value of a header of the final response ("" when absent), names without case.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Reads up to `n` bytes of the body as the peer sent it (no content decoding); 0 at its end.
  Result<size_t> read(char* buffer, size_t n);
  // curl's result once the transfer has ended (CURLE_OK before), to tell failures apart.
  CURLcode result() const { return result_; }

 private:
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onWrite(char* data, size_t size, size_t count, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // Drives the transfer until `ready` holds or it ended.
  Status drive(const std::function<bool()>& ready);
  Error failure() const;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  char errorBuffer_[CURL_ERROR_SIZE] = {};
  std::function<bool()> cancelled_;
  bool wasCancelled_ = false;

  int status_ = 0;
  std::string statusText_;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t headerBytes_ = 0;
  bool headerTooLarge_ = false;
  bool headersDone_ = false;

  std::string pending_;  // body bytes not read yet, from pendingStart_
  size_t pendingStart_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace tandem
