// A tunnel stream joined to a socket: the signalling thread's GLib loop and one fd watch.
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>

#include "tablet_sim_tunnel.h"

namespace tablet_sim {

namespace {

// One read from either side; the pseudo-TCP window is smaller.
constexpr size_t kChunk = 64 * 1024;

gboolean SocketReady(gint /*fd*/, GIOCondition condition, gpointer self) {
  try {
    static_cast<TunnelBridge*>(self)->OnSocketReady(static_cast<unsigned>(condition));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tablet_sim: tunnel bridge: %s\n", e.what());
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

bool TunnelBridge::MakePair(UniqueFd* ours, UniqueFd* theirs) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ours->Reset(fds[0]);
  theirs->Reset(fds[1]);
  return true;
}

TunnelBridge::TunnelBridge(GMainContext* context, std::shared_ptr<zjingle::TunnelStream> stream, int fd,
                           EventFn onEvent)
    : context_(context), stream_(std::move(stream)), fd_(fd), onEvent_(std::move(onEvent)) {
  if (fd_) ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
  stream_->SignalEvent = [this](zjingle::TunnelStream*, int events, int error) {
    try {
      OnStreamEvent(events, error);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tablet_sim: tunnel bridge: %s\n", e.what());
    }
  };
  if (stream_->GetState() == zjingle::SS_OPEN) {
    open_ = true;
    PumpToStream();
    PumpToSocket();
  }
}

TunnelBridge::~TunnelBridge() {
  Close();
  stream_->SignalEvent = nullptr;
}

void TunnelBridge::Close() {
  stream_->SignalEvent = nullptr;
  stream_->Close();
  streamEnded_ = socketEnded_ = true;
  Finish();
}

void TunnelBridge::Finish() {
  if (watch_ != nullptr) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
    watched_ = 0;
  }
  if (fd_) {
    // Unread bytes would turn our close into a reset at the user's end; nobody takes them now.
    uint8_t discard[4096];
    for (int i = 0; i < 256 && ::recv(fd_.Get(), discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  fd_.Reset();
  toStream_.clear();
  toSocket_.clear();
  toStreamOffset_ = toSocketOffset_ = 0;
  ended_ = true;
}

void TunnelBridge::WatchSocket() {
  unsigned want = 0;
  if (fd_) {
    // The socket is read only while the stream can take what comes.
    if (open_ && !streamEnded_ && !socketEnded_ && toStreamOffset_ >= toStream_.size()) want |= G_IO_IN;
    if (toSocketOffset_ < toSocket_.size()) want |= G_IO_OUT;
  }
  if (want == watched_) return;
  if (watch_ != nullptr) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
    watch_ = nullptr;
  }
  watched_ = want;
  if (want == 0) return;
  watch_ = g_unix_fd_source_new(fd_.Get(), static_cast<GIOCondition>(want));
  g_source_set_callback(watch_, G_SOURCE_FUNC(SocketReady), this,
                        nullptr);
  g_source_attach(watch_, context_);
}

void TunnelBridge::OnSocketReady(unsigned condition) {
  if (ended_) return;
  // A hang-up shows as a read of 0 or a failed send, whichever side we are on.
  if ((condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR)) != 0) PumpToSocket();
  if (!ended_ && (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0) PumpToStream();
  if (!ended_) WatchSocket();
}

void TunnelBridge::OnStreamEvent(int events, int error) {
  if (!ended_) {
    if ((events & zjingle::SE_OPEN) != 0) open_ = true;
    if ((events & zjingle::SE_CLOSE) != 0) {
      EndStream();
    } else {
      if ((events & (zjingle::SE_OPEN | zjingle::SE_WRITE)) != 0) PumpToStream();
      if ((events & (zjingle::SE_OPEN | zjingle::SE_READ)) != 0) PumpToSocket();
    }
    if (!ended_) WatchSocket();
  }
  if (onEvent_) onEvent_(events, error);
}

void TunnelBridge::PumpToStream() {
  std::vector<uint8_t> buffer;
  while (!ended_ && open_ && !streamEnded_) {
    if (toStreamOffset_ < toStream_.size()) {
      size_t written = 0;
      int error = 0;
      const zjingle::StreamResult result = stream_->Write(toStream_.data() + toStreamOffset_,
                                                          toStream_.size() - toStreamOffset_, &written, &error);
      if (result == zjingle::SR_SUCCESS && written > 0) {
        toStreamOffset_ += written;
        toStreamTotal_ += written;
        continue;
      }
      if (result == zjingle::SR_BLOCK || result == zjingle::SR_SUCCESS) return;  // SE_WRITE follows
      EndStream();
      return;
    }
    toStream_.clear();
    toStreamOffset_ = 0;
    if (socketEnded_) {
      // The user closed its end and everything it wrote went out: the stream ends with it.
      stream_->Close();
      streamEnded_ = true;
      PumpToSocket();
      return;
    }
    if (!fd_) return;
    buffer.resize(kChunk);
    const ssize_t n = ::recv(fd_.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer.resize(static_cast<size_t>(n));
      toStream_.swap(buffer);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    socketEnded_ = true;  // end of file, or a reset: what came before still goes out
  }
}

void TunnelBridge::PumpToSocket() {
  while (!ended_) {
    if (toSocketOffset_ < toSocket_.size()) {
      const ssize_t n = ::send(fd_.Get(), toSocket_.data() + toSocketOffset_, toSocket_.size() - toSocketOffset_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        toSocketOffset_ += static_cast<size_t>(n);
        toSocketTotal_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the watch waits for room
      // The user's end is gone: nobody reads any more, but what it wrote still goes out.
      toSocket_.clear();
      toSocketOffset_ = 0;
      socketEnded_ = true;
      if (streamEnded_) {
        Finish();
      } else {
        PumpToStream();
      }
      return;
    }
    toSocket_.clear();
    toSocketOffset_ = 0;
    if (streamEnded_) {
      Finish();  // all the stream brought is out: the user reads the end
      return;
    }
    if (!open_) return;
    toSocket_.resize(kChunk);
    size_t read = 0;
    int error = 0;
    const zjingle::StreamResult result = stream_->Read(toSocket_.data(), toSocket_.size(), &read, &error);
    if (result == zjingle::SR_SUCCESS && read > 0) {
      toSocket_.resize(read);
      continue;
    }
    toSocket_.clear();
    if (result == zjingle::SR_BLOCK || result == zjingle::SR_SUCCESS) return;  // SE_READ follows
    EndStream();
    return;
  }
}

void TunnelBridge::EndStream() {
  if (streamEnded_ || ended_) return;
  // Bytes that came before the end are still the user's.
  if (open_) {
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
      size_t read = 0;
      int error = 0;
      if (stream_->Read(buffer.data(), buffer.size(), &read, &error) != zjingle::SR_SUCCESS || read == 0) break;
      toSocket_.insert(toSocket_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
  }
  streamEnded_ = true;
  toStream_.clear();
  toStreamOffset_ = 0;
  PumpToSocket();
}

}  // namespace tablet_sim
