// Read, Write and Close of one stream from three threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tunnel_pair.h"

namespace zjingle::test {
namespace {

// A writer and a reader loop on the initiator's stream while a third thread closes it, and the
// responder keeps sending so the close lands amid two-way traffic. Close is what ends both loops,
// so the last results show how each call sees it.
TEST(TunnelRaceTest, ReadWriteAndCloseFromThreeThreads) {
  TunnelPair pair;
  pair.Open();
  ASSERT_TRUE(pair.WaitBothOpen());
  TunnelStream& stream = *pair.initiatorStream;

  // The peer keeps sending so that the reader has work while the close lands.
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    const auto chunk = Pattern(4096, 9);
    while (!stop.load()) {
      size_t n = 0;
      int error = 0;
      StreamResult r = pair.responderStream->Write(chunk.data(), chunk.size(), &n, &error);
      if (r == SR_ERROR) break;
      // The event may arrive between Write and Count. If Count already returns 3 with it, waiting
      // for a fourth could stall, so 50ms caps the wait and Write is retried.
      if (r == SR_BLOCK) pair.responderEvents.WaitCount(SE_WRITE, pair.responderEvents.Count(SE_WRITE) + 1, 50ms);
    }
  });

  std::atomic<size_t> written{0}, read{0};
  // Plain variables suffice because they are read only after the joins.
  StreamResult lastWrite = SR_SUCCESS, lastRead = SR_SUCCESS;
  std::thread writer([&] {
    const auto chunk = Pattern(4096, 7);
    for (;;) {
      size_t n = 0;
      int error = 0;
      lastWrite = stream.Write(chunk.data(), chunk.size(), &n, &error);
      if (lastWrite == SR_ERROR) return;
      if (lastWrite == SR_SUCCESS) written += n;
      if (lastWrite == SR_BLOCK) pair.initiatorEvents.WaitCount(SE_WRITE, pair.initiatorEvents.Count(SE_WRITE) + 1, 50ms);
    }
  });
  std::thread reader([&] {
    std::vector<uint8_t> buffer(8192);
    for (;;) {
      size_t n = 0;
      int error = 0;
      lastRead = stream.Read(buffer.data(), buffer.size(), &n, &error);
      if (lastRead == SR_EOS || lastRead == SR_ERROR) return;
      if (lastRead == SR_SUCCESS) read += n;
      if (lastRead == SR_BLOCK) pair.initiatorEvents.WaitCount(SE_READ, pair.initiatorEvents.Count(SE_READ) + 1, 50ms);
    }
  });
  std::thread closer([&] {
    // On timeout the close still happens, so the joins can finish and the byte checks report the
    // shortfall.
    PollUntil([&] { return written.load() > 64 * 1024 && read.load() > 64 * 1024; });
    stream.Close();
    // The second call returns early on closedByUs_.
    stream.Close();
  });

  closer.join();
  writer.join();
  reader.join();
  EXPECT_EQ(lastWrite, SR_ERROR);
  EXPECT_EQ(lastRead, SR_EOS);
  EXPECT_GT(written.load(), 64u * 1024);
  EXPECT_GT(read.load(), 64u * 1024);
  ASSERT_TRUE(pair.responderEvents.WaitCount(SE_CLOSE, 1));
  stop = true;
  peer.join();
  // Lets events already queued on the loop be counted first.
  pair.loop.Run([] {});
  EXPECT_EQ(pair.initiatorEvents.Count(SE_CLOSE), 0);
  EXPECT_EQ(pair.responderEvents.Count(SE_CLOSE), 1);
}

}  // namespace
}  // namespace zjingle::test
