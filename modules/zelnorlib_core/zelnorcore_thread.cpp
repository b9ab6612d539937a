/*
 * Runs a body on a named thread and records its end in a Done block that the object and the thread
 * share. Start sets up both, the thread raises the flag as its last step, and Running and
 * TimedJoin read it under the block's mutex. A successful join drops the block, so the object can
 * be started again.
 */
#include "zelnorcore_thread.h"

#include <pthread.h>

#include <exception>

#include "dbgout/dbgout.h"

void ZelnorThread::Start(const char* name, std::function<void()> body) {
  Join();
  // The lambda holds its own reference, so the block outlives an object whose thread was detached.
  auto done = std::make_shared<Done>();
  done_ = done;
  std::string threadName(name ? name : "zelnor");
  thread_ = std::thread([done, threadName, body = std::move(body)] {
    // Linux limits names to 16 bytes with the terminator; longer ones are refused.
    pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      DbgOut(DBG_GENERAL, DBG_ERR, threadName.c_str(), __LINE__, 0, L"thread ended by exception: %S", e.what());
    } catch (...) {
      DbgOut(DBG_GENERAL, DBG_ERR, threadName.c_str(), __LINE__, 0, L"thread ended by unknown exception");
    }
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
}

bool ZelnorThread::Running() const {
  if (!done_) return false;
  std::lock_guard<std::mutex> lock(done_->mutex);
  return !done_->done;
}

void ZelnorThread::Join() {
  if (!thread_.joinable() || IsCurrent()) return;
  thread_.join();
  done_.reset();
}

bool ZelnorThread::TimedJoin(std::chrono::milliseconds timeout) {
  if (!thread_.joinable() || IsCurrent()) return false;
  {
    std::unique_lock<std::mutex> lock(done_->mutex);
    if (!done_->cv.wait_for(lock, timeout, [this] { return done_->done; })) return false;
  }
  // The body has ended, so this join is short.
  thread_.join();
  done_.reset();
  return true;
}

void ZelnorThreadGroup::Create(const char* name, std::function<void()> body) {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.emplace_back().Start(name, std::move(body));
}

void ZelnorThreadGroup::JoinAll() {
  std::list<ZelnorThread> joining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Splicing empties the group under the lock; joining happens outside it.
    joining.splice(joining.end(), threads_);
  }
  for (auto& t : joining) t.Join();
}

size_t ZelnorThreadGroup::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}
