// The sound tests' stand-ins: the window thread, the tablet's end of the sound connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proc_files.h"
#include "srv_post.h"
#include "tablet_sim_media.h"
#include "tablet_sim_wire.h"

namespace sound_test {

// A stand-in for the window thread: posted messages and calls run on one thread, in order.
class TestWindow : public SrvWindowPoster {
 public:
  // Loop starts inside this constructor and may touch the lock, queue and done_ at once, so they
  // have to exist by then; thread_ is therefore the last member declared.
  TestWindow() : thread_([this] { Loop(); }) {}
  ~TestWindow() override {
    // Goes through the queue instead of setting the flag directly, so tasks queued earlier still
    // run before Loop can leave.
    Call([this] { done_ = true; });
    thread_.join();
  }

  // The SrvPosted object is ignored and destroyed with the parameter; handlers get just the three
  // numbers. A message is recorded before its handler runs, so Posted may list it early. Once
  // done_ is set, posts are refused with false.
  bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam, std::unique_ptr<SrvPosted>) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return false;
    posted_.push_back({message, wParam, lParam});
    queue_.push_back([this, message, wParam, lParam] {
      if (onMessage) onMessage(message, wParam, lParam);
    });
    changed_.notify_all();
    return true;
  }

  // Runs f on the window thread and waits for it.
  void Call(std::function<void()> f) {
    // Must not be called on the window thread itself: it would wait for a task that no other
    // thread can run.
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool ran = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Capturing these locals by reference works because Call does not return before ran is set.
      // Notifying under doneMu keeps the waiter from leaving and destroying doneCv during the
      // notification.
      queue_.push_back([&] {
        f();
        std::lock_guard<std::mutex> l(doneMu);
        ran = true;
        doneCv.notify_all();
      });
      changed_.notify_all();
    }
    std::unique_lock<std::mutex> l(doneMu);
    doneCv.wait(l, [&] { return ran; });
  }

  struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  // Returns a copy taken under the lock. An empty Call beforehand makes sure the handlers of
  // earlier posts have finished.
  std::vector<Message> Posted(UINT message) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Message> out;
    for (const Message& m : posted_)
      if (m.message == message) out.push_back(m);
    return out;
  }

  // Set before anything is posted; runs on the window thread.
  std::function<void(UINT, WPARAM, LPARAM)> onMessage;

 private:
  void Loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return !queue_.empty(); });
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with mu_ released, so a task may itself post messages without locking mu_ twice.
      f();
      std::lock_guard<std::mutex> lock(mu_);
      if (done_ && queue_.empty()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<Message> posted_;
  bool done_ = false;
  std::thread thread_;
};

// The tablet's end of the sound connection: every packet, as sent, decoded by the tablet
// simulator's sound sink.
class TabletEnd {
 public:
  TabletEnd() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pcFd_ = fds[0];
    tabletFd_ = fds[1];
    std::string why;
    EXPECT_EQ(sink_.Start(&why), 0) << why;
    // Started last, because Read uses tabletFd_ and sink_ immediately.
    reader_ = std::thread([this] { Read(); });
  }
  ~TabletEnd() {
    ::shutdown(tabletFd_, SHUT_RDWR);
    // The shutdown before this wakes a blocked read, which lets the join finish; the descriptors
    // are closed after it so that the reader cannot use a closed or reused number.
    reader_.join();
    ::close(tabletFd_);
    ::close(pcFd_);
  }
  // The descriptor stays owned by this object and is closed by its destructor, so users must not
  // close it.
  int PcFd() const { return pcFd_; }
  tablet_sim::SoundSink& Sink() { return sink_; }
  std::vector<std::vector<uint8_t>> Raw() {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }

 private:
  void Read() {
    // Lives across reads because a stream may split a packet between two of them, or deliver
    // several in one.
    tablet_sim::Framer framer;
    std::vector<uint8_t> bytes(65536);
    for (;;) {
      const ssize_t got = ::read(tabletFd_, bytes.data(), bytes.size());
      if (got <= 0) return;
      std::vector<tablet_sim::Packet> packets;
      std::vector<std::string> problems;
      framer.Feed(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(got)), &packets, &problems);
      for (tablet_sim::Packet& p : packets) {
        std::vector<uint8_t> whole(10);
        std::memcpy(whole.data(), &p.header, 10);
        whole.insert(whole.end(), p.payload.begin(), p.payload.end());
        {
          // Held for this push alone: the sink's report callback locks mu_ too, and would deadlock
          // if OnPacket ran inside the lock.
          std::lock_guard<std::mutex> lock(mu_);
          raw_.push_back(std::move(whole));
        }
        p.connection = VELMAR_PORT_TYPE_SOUND;
        sink_.OnPacket(p, std::chrono::steady_clock::now());
      }
      std::lock_guard<std::mutex> lock(mu_);
      problems_.insert(problems_.end(), problems.begin(), problems.end());
    }
  }

  int pcFd_ = -1;
  int tabletFd_ = -1;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> raw_;
  std::vector<std::string> problems_;
  // Declared after mu_ and problems_, which its callback uses, so it is destroyed before them.
  tablet_sim::SoundSink sink_{[this](const std::string& text) {
                                std::lock_guard<std::mutex> lock(mu_);
                                problems_.push_back(text);
                              },
                              [](const std::string&) {}};
  std::thread reader_;
};

inline size_t SoundThreads() {
  return zelnor_test::ThreadsNamed("SoundEncode") + zelnor_test::ThreadsNamed("SoundCapture");
}

}  // namespace sound_test
