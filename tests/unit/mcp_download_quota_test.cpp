/*
 * Drives the per-session download quota and failure block of McpMediaDownloadStore with time
 * points passed in by hand, so nothing here sleeps or reads a clock. permit either counts a start
 * or returns an error that names the remaining wait, fail sets a block, and forget drops what is
 * held for a session. State is kept per session id, which is why a refused "s1" is paired with a
 * free "s2".
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mcp/media/download_quota.hpp"

using namespace tandem;
using namespace std::chrono;

namespace {
const McpMediaClock::time_point t0 = McpMediaClock::time_point{} + 1000h;
}

TEST(McpDownloadQuota, LimitWithinTheWindow) {
  McpMediaDownloadStore store;
  // Starts lie 100 ms apart, so the last is at 17.9 s and the full 180 are still in the window at
  // 20 s.
  for (int i = 0; i < 180; ++i) ASSERT_TRUE(store.permit("s1", t0 + milliseconds(100 * i))) << i;
  auto refused = store.permit("s1", t0 + seconds(20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "this session has downloaded 180 files within 1m0s, which is the limit of option "
            "'maxMediaFileDownloadsPerMinute' (180), and may download again in 40s");
  // Another session has its own count; the oldest start leaves the window after 60 seconds.
  EXPECT_TRUE(store.permit("s2", t0 + seconds(20)));
  EXPECT_FALSE(store.permit("s1", t0 + milliseconds(59999)));
  // At 60 s only the start at t0 has left the window. That frees one place, which this call takes,
  // so the next call at the same instant is refused.
  EXPECT_TRUE(store.permit("s1", t0 + seconds(60)));
  EXPECT_FALSE(store.permit("s1", t0 + seconds(60)));
}

TEST(McpDownloadQuota, SetLimitAndRoundedWait) {
  McpMediaDownloadStore store;
  store.setLimit(2);
  EXPECT_TRUE(store.permit("s", t0));
  EXPECT_TRUE(store.permit("s", t0 + milliseconds(100)));
  // The oldest start leaves at 60 s, 30.5 s from here, and the wait is rounded up to 31 s.
  auto refused = store.permit("s", t0 + milliseconds(29500));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "this session has downloaded 2 files within 1m0s, which is the limit of option "
            "'maxMediaFileDownloadsPerMinute' (2), and may download again in 31s");
}

TEST(McpDownloadQuota, PenaltyBlocksTheSessionOnly) {
  McpMediaDownloadStore store;
  ASSERT_TRUE(store.permit("s1", t0));
  EXPECT_EQ(store.fail("s1", t0 + seconds(1)), seconds(30));
  // The block set at 1 s ends at 31 s, 20 s from here.
  auto blocked = store.permit("s1", t0 + seconds(11));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(),
            "'media.download' is refused to this session for another 20s, after a download that failed: a URL that "
            "answered it with an HTTP error, or a file the media library does not hold");
  EXPECT_TRUE(store.permit("s2", t0 + seconds(11)));
  // A later failure moves the block from its own time; the block ends at its time exactly.
  store.fail("s1", t0 + seconds(20));
  EXPECT_FALSE(store.permit("s1", t0 + seconds(49)));
  EXPECT_TRUE(store.permit("s1", t0 + seconds(50)));
}

TEST(McpDownloadQuota, ForgetEndsCountAndBlock) {
  McpMediaDownloadStore store;
  store.setLimit(1);
  ASSERT_TRUE(store.permit("s", t0));
  store.fail("s", t0);
  EXPECT_EQ(store.sessionCount(), 1u);
  store.forget("s");
  EXPECT_EQ(store.sessionCount(), 0u);
  // Either the limit of 1 or the block would still refuse at 1 s, so this passes only if both are
  // gone.
  EXPECT_TRUE(store.permit("s", t0 + seconds(1)));
}

TEST(McpDownloadQuota, DownloadsWithin) {
  std::vector<McpMediaClock::time_point> starts = {t0, t0 + seconds(10), t0 + seconds(30)};
  // The window reaches back to 10 s, and a start exactly on that edge is dropped.
  auto kept = mcpMediaDownloadsWithin(starts, t0 + seconds(70), seconds(60));
  EXPECT_EQ(kept, (std::vector<McpMediaClock::time_point>{t0 + seconds(30)}));
  EXPECT_EQ(mcpMediaDownloadsWithin(starts, t0 + seconds(60), seconds(60)).size(), 2u);
}
