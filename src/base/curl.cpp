#include "base/curl.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace tandem {

namespace {

constexpr size_t pauseAbove = 64 * 1024;      // body bytes held before curl is paused
constexpr size_t headerLimit = 256 * 1024;    // header bytes of one response
constexpr int pollMilliseconds = 100;

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::CurlTransfer() {
  curlGlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return;
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::onProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
}

CurlTransfer::~CurlTransfer() {
  if (added_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
}

size_t CurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t n = size * count;
  std::string_view line(data, n);
  t->headerBytes_ += n;
  if (t->headerBytes_ > headerLimit) {
    t->headerTooLarge_ = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx): its header replaces what came before.
    t->headers_.clear();
    t->headerBytes_ = n;
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->statusText_ = std::string(rest);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    t->status_ = code;
    return n;
  }
  if (trimHeaderSpace(line).empty()) {
    if (t->status_ >= 200 || t->status_ < 100) t->headersDone_ = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return n;
  t->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trimHeaderSpace(line.substr(colon + 1))));
  return n;
}

size_t CurlTransfer::onWrite(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<CurlTransfer*>(self);
  size_t n = size * count;
  if (t->pending_.size() - t->pendingStart_ >= pauseAbove) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pendingStart_ > 0 && t->pendingStart_ == t->pending_.size()) {
    t->pending_.clear();
    t->pendingStart_ = 0;
  }
  t->pending_.append(data, n);
  return n;
}

int CurlTransfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<CurlTransfer*>(self);
  if (t->cancelled_ && t->cancelled_()) {
    t->wasCancelled_ = true;
    return 1;
  }
  return 0;
}

Error CurlTransfer::failure() const {
  if (wasCancelled_) return Error("context canceled", ErrorKind::canceled);
  if (headerTooLarge_) return Error("server response header too large", ErrorKind::http);
  std::string text = errorBuffer_[0] ? std::string(errorBuffer_) : std::string(curl_easy_strerror(result_));
  ErrorKind kind = result_ == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout
                   : result_ == CURLE_SSL_CONNECT_ERROR || result_ == CURLE_PEER_FAILED_VERIFICATION ? ErrorKind::tls
                                                                                                     : ErrorKind::http;
  return Error(std::move(text), kind);
}

Status CurlTransfer::drive(const std::function<bool()>& ready) {
  for (;;) {
    if (ready() || done_) return {};
    if (cancelled_ && cancelled_()) {
      wasCancelled_ = true;
      return fail(failure());
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return failf("curl: {}", curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return {};
    mc = curl_multi_poll(multi_, nullptr, 0, pollMilliseconds, nullptr);
    if (mc != CURLM_OK) return failf("curl: {}", curl_multi_strerror(mc));
  }
}

Status CurlTransfer::start() {
  if (!multi_ || !easy_) return failf("curl initialisation failed");
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return failf("curl initialisation failed");
  added_ = true;
  if (auto st = drive([this] { return headersDone_; }); !st) return st;
  if (headersDone_) return {};
  if (result_ != CURLE_OK) return fail(failure());
  return failf("the server sent no answer");
}

std::string CurlTransfer::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (equalsAsciiFold(n, name)) return v;
  return "";
}

bool CurlTransfer::hasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const auto& h) { return equalsAsciiFold(h.first, name); });
}

Result<size_t> CurlTransfer::read(char* buffer, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    size_t available = pending_.size() - pendingStart_;
    if (available > 0) {
      size_t k = std::min(n, available);
      std::memcpy(buffer, pending_.data() + pendingStart_, k);
      pendingStart_ += k;
      if (paused_ && pending_.size() - pendingStart_ < pauseAbove) {
        paused_ = false;
        // May hand over the held data at once, through onWrite.
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      return k;
    }
    if (done_) {
      if (result_ != CURLE_OK) return fail(failure());
      return 0;
    }
    if (auto st = drive([this] { return pending_.size() > pendingStart_; }); !st) return fail(st.error());
  }
}

}  // namespace tandem
