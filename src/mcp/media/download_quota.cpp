/*
 * Limits how often each session may start a download. permit refuses during a block, then counts
 * the starts of the last window against one limit shared by all sessions and records the new start
 * before the download runs, so one that fails later still counts. fail sets the block that permit
 * reads. Callers pass the time in, and it should not run backwards, as the starts are kept in call
 * order.
 */
#include "mcp/media/download_quota.hpp"

#include "base/duration.hpp"

namespace tandem {

void McpMediaDownloadStore::setLimit(int64_t n) {
  std::scoped_lock l(lock_);
  limit_ = n;
}

Status McpMediaDownloadStore::permit(const std::string& sessionId, McpMediaClock::time_point now) {
  std::scoped_lock l(lock_);
  // Creates the record on first use, even for a call that ends in a refusal; forget removes it.
  auto& record = sessions_[sessionId];
  if (now < record.blockedUntil)
    return failf(
        "'{}' is refused to this session for another {}, after a download that failed: a URL that answered it "
        "with an HTTP error, or a file the media library does not hold",
        "media.download", formatDurationSeconds(record.blockedUntil - now));
  record.downloads = mcpMediaDownloadsWithin(record.downloads, now, window);
  if (static_cast<int64_t>(record.downloads.size()) < limit_) {
    record.downloads.push_back(now);
    return {};
  }
  // The oldest start leaves the window first: if it is 45 s old, the wait is 15 s. The list is
  // empty here only when the limit is zero or less.
  auto wait = record.downloads.empty() ? std::chrono::nanoseconds(0) : record.downloads.front() + window - now;
  return failf(
      "this session has downloaded {} files within {}, which is the limit of option "
      "'maxMediaFileDownloadsPerMinute' ({}), and may download again in {}",
      record.downloads.size(), formatDurationSeconds(window), limit_, formatDurationSeconds(wait));
}

std::chrono::seconds McpMediaDownloadStore::fail(const std::string& sessionId, McpMediaClock::time_point now) {
  std::scoped_lock l(lock_);
  sessions_[sessionId].blockedUntil = now + penalty;
  return penalty;
}

void McpMediaDownloadStore::forget(const std::string& sessionId) {
  std::scoped_lock l(lock_);
  sessions_.erase(sessionId);
}

size_t McpMediaDownloadStore::sessionCount() const {
  std::scoped_lock l(lock_);
  return sessions_.size();
}

std::vector<McpMediaClock::time_point> mcpMediaDownloadsWithin(const std::vector<McpMediaClock::time_point>& starts,
                                                              McpMediaClock::time_point now,
                                                              std::chrono::nanoseconds window) {
  std::vector<McpMediaClock::time_point> kept;
  // A start exactly one window old no longer counts, which agrees with the wait having reached
  // zero.
  for (auto t : starts)
    if (now - t < window) kept.push_back(t);
  return kept;
}

}  // namespace tandem
