// The one writer of an outgoing connection (the control connection, over a socket or a
// Google tunnel stream). Every sender (responses, keep-alives, notifications, the key-lock state) sends a
// whole packet under the connection's mutex, so packets never mix on the wire.
//
// A send waits at most the send time-out (15 s) for the connection to take more bytes: it is
// the descriptor's SO_SNDTIMEO, and the same bound on a non-blocking descriptor. A worker
// thread's send also ends when the thread is asked to stop. A packet that
// stopped part way breaks the connection: the caller posts UM_SRV_CLOSESOCKET_FROM_WT, and
// every later send is refused until another descriptor is attached.
//
// The window layer owns the descriptor: it attaches it once connected and detaches it before
// it closes it. Any thread may send.
//
// A tunnel stream is attached as its write function instead: it takes a whole packet and
// returns 1 when all of it went (QVXmppSocket::StreamWrite's result). A write that fails
// leaves the stream broken, as a packet cut part way does: that write says kBroken, and its
// sender asks for the disconnect; later sends are refused as kFailed (EPIPE), so that the
// disconnect is asked for once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

class SrvConnectionWriter {
 public:
  enum class Result {
    kSent,         // the whole packet went out
    kNotAttached,  // no connection
    kFailed,       // nothing of it went out (the error in *error); the stream is intact
    kBroken,       // it stopped part way, or the connection broke earlier
  };

  static constexpr std::chrono::milliseconds kSendTimeout{15000};
  static constexpr int kRetryTries = 8;
  static constexpr std::chrono::milliseconds kRetryGap{100};

  using StreamWrite = std::function<int(std::span<const uint8_t> packet)>;

  explicit SrvConnectionWriter(std::chrono::milliseconds sendTimeout = kSendTimeout) : timeout_(sendTimeout) {}

  // Takes a connected descriptor (not its ownership) and sets its SO_SNDTIMEO. Waits for a
  // send in progress on the one it replaces.
  void Attach(int fd);
  // A tunnel stream instead of a descriptor. Waits for a send in progress as Attach does.
  void AttachStream(StreamWrite write);
  // A tunnel stream is attached: a failed Send's error is StreamWrite's result.
  bool Streaming() const;
  // A worker thread's stop event (SrvThreadRun::StopFd): once it is readable, a send that
  // waits for room ends at once with ECANCELED. -1: none.
  void SetStopFd(int fd);
  // Lets go of the descriptor (or the stream) after the send in progress; returns the
  // descriptor (-1 when none).
  int Detach();
  bool Attached() const;

  // Sends the whole packet. error (may be null) gets the errno of a failure.
  Result Send(std::span<const uint8_t> packet, int* error = nullptr);

  // For the screen thread's own retries: sends the packet from *sent on (0 for a new packet)
  // and adds what went out to *sent. A packet that stops part way does not break the
  // connection here: the caller sends the rest later, or gives the connection up.
  // kFailed when nothing went out this time, kBroken when only a part did.
  Result SendRest(std::span<const uint8_t> packet, size_t* sent, int* error = nullptr);

  // For the screen and cursor threads: what a try leaves unsent is sent again, up to `tries`
  // tries `gap` apart, before the packet counts as failed. Only a time-out is tried again.
  Result SendRetrying(std::span<const uint8_t> packet, int* error = nullptr, int tries = kRetryTries,
                      std::chrono::milliseconds gap = kRetryGap);

 private:
  // Sends from *sent on until all is out, the time-out passes without progress, or an error
  // comes. Returns 0 or the errno. Called with mu_ held.
  int SendSome(std::span<const uint8_t> packet, size_t* sent);
  Result Finish(size_t sent, int err, int* error);
  // false, with the result and the error, when no packet can go now. Called with mu_ held.
  bool Usable(Result* result, int* error) const;
  // The packet to the attached stream. Called with mu_ held.
  Result WriteStream(std::span<const uint8_t> packet, int* error);

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mu_;  // held for a whole packet; guards fd_ and broken_; a leaf lock
  int fd_ = -1;
  StreamWrite stream_;
  int stopFd_ = -1;
  bool broken_ = false;
};
