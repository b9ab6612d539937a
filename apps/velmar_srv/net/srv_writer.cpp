/*
 * Sends whole packets over a socket or a tunnel stream, one sender at a time. Each public send
 * takes the mutex, asks Usable whether a packet may go, then uses WriteStream for a stream or
 * SendSome for a socket. Send and SendRetrying pass the socket's outcome to Finish, which marks a
 * half-sent packet's connection as broken; SendRest leaves that decision to its caller. Attaching
 * or detaching clears the mark.
 */
#include "srv_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>

#include "srv_log.h"

void SrvConnectionWriter::Attach(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  stream_ = nullptr;
  fd_ = fd;
  broken_ = false;
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    WriteLog(L"[SrvConnectionWriter::Attach] setsockopt SO_SNDTIMEO, fd: %d, lastError: %d\n", fd, errno);
  }
}

void SrvConnectionWriter::AttachStream(StreamWrite write) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = -1;
  stream_ = std::move(write);
  broken_ = false;
}

bool SrvConnectionWriter::Streaming() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_ != nullptr;
}

SrvConnectionWriter::Result SrvConnectionWriter::WriteStream(std::span<const uint8_t> packet, int* error) {
  const int result = stream_(packet);
  if (result == 1) return Result::kSent;
  // The tunnel tells no errno: the error is the write's result.
  if (error) *error = result;
  broken_ = true;
  return Result::kBroken;
}

void SrvConnectionWriter::SetStopFd(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  stopFd_ = fd;
}

// The mutex makes this wait for a send in progress, so the caller can close the returned
// descriptor without cutting into one. The stop descriptor stays set for the next connection.
int SrvConnectionWriter::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  const int fd = fd_;
  fd_ = -1;
  stream_ = nullptr;
  broken_ = false;
  return fd;
}

bool SrvConnectionWriter::Attached() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0 || stream_ != nullptr;
}

int SrvConnectionWriter::SendSome(std::span<const uint8_t> packet, size_t* sent) {
  using Clock = std::chrono::steady_clock;
  // The time-out runs from the last byte accepted, not from the start, so a slow connection that
  // keeps moving may take longer in total.
  Clock::time_point lastProgress = Clock::now();
  while (*sent < packet.size()) {
    // Never blocked in the kernel: the wait below also watches the stop event.
    const ssize_t n = ::send(fd_, packet.data() + *sent, packet.size() - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      *sent += static_cast<size_t>(n);
      lastProgress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Wait for room until the time-out has passed without progress.
      const auto left = timeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastProgress);
      if (left.count() <= 0) return ETIMEDOUT;
      // Without a stop descriptor only the first entry is polled, and the second keeps its zero
      // revents.
      pollfd p[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(p, stopFd_ >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno;
      // The stop wins even when there is room as well. Any error on the socket itself is left for
      // the next send to report.
      if (p[1].revents & POLLIN) return ECANCELED;
      continue;
    }
    return n == 0 ? EPIPE : errno;
  }
  return 0;
}

SrvConnectionWriter::Result SrvConnectionWriter::Finish(size_t sent, int err, int* error) {
  if (err == 0) return Result::kSent;
  if (error) *error = err;
  // With nothing sent the next packet still starts on a boundary. With 300 of 1000 bytes out, it
  // would not.
  if (sent == 0) return Result::kFailed;
  // The tablet would read the next packet from inside this one.
  broken_ = true;
  return Result::kBroken;
}

// Writes *result only when it returns false, so callers may read it only then.
bool SrvConnectionWriter::Usable(Result* result, int* error) const {
  const bool attached = fd_ >= 0 || stream_ != nullptr;
  if (!attached || broken_) {
    if (error) *error = !attached ? EBADF : EPIPE;
    *result = !attached ? Result::kNotAttached : stream_ ? Result::kFailed : Result::kBroken;
    return false;
  }
  return true;
}

SrvConnectionWriter::Result SrvConnectionWriter::Send(std::span<const uint8_t> packet, int* error) {
  return SendRetrying(packet, error, 1, std::chrono::milliseconds(0));
}

SrvConnectionWriter::Result SrvConnectionWriter::SendRetrying(std::span<const uint8_t> packet, int* error, int tries,
                                                              std::chrono::milliseconds gap) {
  // Held over all tries and the gaps between them. With the defaults and a connection that takes
  // nothing, other senders can wait 8 times 15 s plus 7 gaps of 100 ms, about 121 s.
  std::lock_guard<std::mutex> lock(mu_);
  Result refused;
  if (!Usable(&refused, error)) return refused;
  if (stream_) return WriteStream(packet, error);
  size_t sent = 0;
  int err = 0;
  for (int t = 0; t < tries; ++t) {
    if (t > 0) std::this_thread::sleep_for(gap);  // still holding the connection: the packet is not whole yet
    // sent carries over between tries, so each one goes on after the bytes already out.
    err = SendSome(packet, &sent);
    if (err != ETIMEDOUT) break;
  }
  return Finish(sent, err, error);
}

// The mutex is released between calls, so no other sender may use this connection while a packet
// is part way.
SrvConnectionWriter::Result SrvConnectionWriter::SendRest(std::span<const uint8_t> packet, size_t* sent, int* error) {
  std::lock_guard<std::mutex> lock(mu_);
  Result refused;
  if (!Usable(&refused, error)) return refused;
  if (stream_) {
    const Result result = WriteStream(packet.subspan(*sent), error);
    if (result == Result::kSent) *sent = packet.size();
    return result;
  }
  const size_t before = *sent;
  const int err = SendSome(packet, sent);
  if (err == 0) return Result::kSent;
  if (error) *error = err;
  // Judged by this call alone: if 400 bytes went out earlier and none now, the result is kFailed
  // although the packet has begun.
  return *sent == before ? Result::kFailed : Result::kBroken;
}
