// The bridge to user mode: a link "\??\NAME" makes a devio host serve "\\.\NAME".
//
// Each devio connection (a caller's handle) is one file object: its open is IRP_MJ_CREATE (a
// refused create fails the caller's Open), its requests are IRP_MJ_DEVICE_CONTROL on that file
// object, and its close (or the caller's death, or the runtime's shutdown) is IRP_MJ_CLEANUP
// then IRP_MJ_CLOSE.
//
// When the link is deleted the host stays while handles remain, as on Windows: new opens fail
// with ERROR_FILE_NOT_FOUND, open handles keep reaching their device object (deleted devices
// answer STATUS_DELETE_PENDING) and still send their cleanup and close. The host is stopped
// once the link is gone and no connection remains. A link made again before then is served by
// the same host.
#include <dbgout/dbgout.h>
#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "devio/devio.h"
#include "km_internal.h"
#include "zelnor/no_destructor.h"
#include "zelnor/utf16.h"

namespace zelnor::displayport::kernel::detail {
namespace {

namespace devio = zelnor::platform::devio;

// One served link. Its host's callbacks hold a plain pointer: whoever drops the last reference
// stops the host first.
struct Served {
  std::u16string link;                      // "\??\NAME"
  std::string name;                         // devio's name
  std::map<uint64_t, FILE_OBJECT*> files;   // open connections
  int opening = 0;                          // opens whose IRP_MJ_CREATE is under way
  bool linkAlive = true;
  bool starting = true;                     // the host is being made
  bool retiring = false;
  std::unique_ptr<devio::DeviceHost> host;  // last: stopped before the rest goes
};

struct Hosts {
  // Leaf among the runtime's locks: never held while the driver runs, nor across a host's Stop.
  // Guards everything below (and every Served's fields but host, which only its owner touches).
  std::mutex mu;
  std::condition_variable cv;  // retired grew, stop, or reaping shrank
  bool serve = false;
  bool stop = false;
  std::map<std::u16string, std::shared_ptr<Served>> serving;  // by link key
  std::vector<std::shared_ptr<Served>> retired;               // hosts to stop off their own thread
  std::set<std::u16string> reaping;                           // links whose host is being stopped
  std::thread reaper;
};

Hosts& State() {
  static zelnor::NoDestructor<Hosts> hosts;
  return hosts.Get();
}

// The driver may delete its link or close the last file from inside a devio callback, i.e. on
// the host's own thread, which cannot stop itself: the reaper does it.
void MaybeRetireLocked(Hosts& h, Served* e) {
  if (!h.serve || e->starting || e->retiring || e->linkAlive || !e->files.empty() || e->opening != 0) return;
  auto it = h.serving.find(e->link);
  if (it == h.serving.end() || it->second.get() != e) return;
  e->retiring = true;
  h.retired.push_back(std::move(it->second));
  h.serving.erase(it);
  h.cv.notify_all();
}

uint32_t Opened(Served* e, uint64_t connection) {
  Hosts& h = State();
  {
    std::lock_guard<std::mutex> lock(h.mu);
    if (!h.serve || !e->linkAlive) return devio::kErrorFileNotFound;
    ++e->opening;
  }
  FILE_OBJECT* file = nullptr;
  NTSTATUS status = IoOpen(e->link, &file);
  std::lock_guard<std::mutex> lock(h.mu);
  --e->opening;
  if (NT_SUCCESS(status) && file) {
    e->files[connection] = file;
    return devio::kErrorSuccess;
  }
  MaybeRetireLocked(h, e);
  uint32_t error = WinErrorFromStatus(status);
  DBGOUT(DBG_DISP, DBG_TRACE, L"open of \\\\.\\%S refused: status 0x%08x, error %u", e->name.c_str(),
         static_cast<unsigned>(status), error);
  return error != 0 ? error : devio::kErrorGenFailure;
}

void Closed(Served* e, uint64_t connection) {
  Hosts& h = State();
  FILE_OBJECT* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = e->files.find(connection);
    if (it == e->files.end()) return;
    file = it->second;
    e->files.erase(it);
  }
  IoClose(file);
  std::lock_guard<std::mutex> lock(h.mu);
  MaybeRetireLocked(h, e);
}

void Serve(Served* e, const devio::Request& request, devio::Reply* reply) {
  FILE_OBJECT* file = nullptr;
  {
    Hosts& h = State();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = e->files.find(request.connection);
    if (it != e->files.end()) file = it->second;
  }
  if (!file) {
    reply->status = devio::kErrorInvalidHandle;
    return;
  }
  IoResult r = IoControl(file, request.code, request.in.empty() ? nullptr : request.in.data(),
                         static_cast<ULONG>(request.in.size()), request.outLen);
  reply->status = WinErrorFromStatus(r.status);
  reply->out = std::move(r.out);
}

void ReaperLoop() {
  Hosts& h = State();
  std::unique_lock<std::mutex> lock(h.mu);
  for (;;) {
    h.cv.wait(lock, [&] { return h.stop || !h.retired.empty(); });
    std::vector<std::shared_ptr<Served>> batch = std::move(h.retired);
    h.retired.clear();
    for (const auto& e : batch) h.reaping.insert(e->link);
    lock.unlock();
    for (const auto& e : batch) e->host.reset();  // waits for its callback in flight
    lock.lock();
    for (const auto& e : batch) h.reaping.erase(e->link);
    batch.clear();
    h.cv.notify_all();
    if (h.stop && h.retired.empty()) return;
  }
}

void ReaperBody() {
  pthread_setname_np(pthread_self(), "KmDevReap");
  try {
    ReaperLoop();
  } catch (const std::exception& e) {
    DBGOUT(DBG_DISP, DBG_ERR, L"devio reaper ends: %S", e.what());
  }
}

}  // namespace

void LinkCreated(const std::u16string& key) {
  if (key.rfind(u"\\??\\", 0) != 0) return;
  std::string name = devio::CanonicalName(zelnor::Utf16ToUtf8(key.substr(4)));
  if (name.empty()) return;
  Hosts& h = State();
  auto e = std::make_shared<Served>();
  {
    std::unique_lock<std::mutex> lock(h.mu);
    if (!h.serve) return;
    auto it = h.serving.find(key);
    if (it != h.serving.end()) {  // still serving the handles of the link's previous life
      it->second->linkAlive = true;
      return;
    }
    for (auto r = h.retired.begin(); r != h.retired.end(); ++r) {
      if ((*r)->link != key) continue;
      (*r)->retiring = false;
      (*r)->linkAlive = true;
      h.serving[key] = std::move(*r);
      h.retired.erase(r);
      return;
    }
    // A host being stopped still holds the name. Its callbacks never reach the driver (it has
    // no files and refuses opens), so this wait cannot be on a thread the stop waits for.
    h.cv.wait(lock, [&] { return h.reaping.count(key) == 0; });
    if (!h.serve) return;
    e->link = key;
    e->name = name;
    h.serving[key] = e;
  }
  Served* raw = e.get();
  devio::ConnectionEvents events;
  events.opened = [raw](uint64_t connection) { return Opened(raw, connection); };
  events.closed = [raw](uint64_t connection) { Closed(raw, connection); };
  auto host = devio::CreateDeviceHost(
      name, [raw](const devio::Request& request, devio::Reply* reply) { Serve(raw, request, reply); },
      std::move(events));
  const uint32_t error = devio::LastError();
  std::unique_lock<std::mutex> lock(h.mu);
  auto it = h.serving.find(key);
  const bool ours = it != h.serving.end() && it->second == e;
  if (!host) {
    if (ours) h.serving.erase(it);
    lock.unlock();
    RecordError("cannot serve \\\\.\\" + name + " through devio (error " + std::to_string(error) + ")");
    return;
  }
  if (!ours) {
    // The runtime shut down meanwhile; its opens were refused, so nothing is open.
    lock.unlock();
    host.reset();
    return;
  }
  e->host = std::move(host);
  e->starting = false;
  DBGOUT(DBG_DISP, DBG_TRACE, L"serving \\\\.\\%S", name.c_str());
  MaybeRetireLocked(h, e.get());  // the link may have gone meanwhile
}

void LinkDeleted(const std::u16string& key) {
  Hosts& h = State();
  std::lock_guard<std::mutex> lock(h.mu);
  auto it = h.serving.find(key);
  if (it == h.serving.end()) return;
  it->second->linkAlive = false;
  MaybeRetireLocked(h, it->second.get());
}

void StartIoThreads(const Options& options) {
  Hosts& h = State();
  std::lock_guard<std::mutex> lock(h.mu);
  h.serve = options.serveDevio;
  h.stop = false;
  if (h.serve) h.reaper = std::thread(ReaperBody);
}

void StopIoThreads() {
  Hosts& h = State();
  std::vector<std::shared_ptr<Served>> all;
  std::thread reaper;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    h.serve = false;
    h.stop = true;
    for (auto& [key, e] : h.serving) all.push_back(std::move(e));
    h.serving.clear();
    reaper = std::move(h.reaper);
    h.cv.notify_all();
  }
  // Stopping a host closes its connections: their files get cleanup and close.
  for (auto& e : all) e->host.reset();
  all.clear();
  if (reaper.joinable()) reaper.join();
  std::vector<std::shared_ptr<Served>> rest;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    rest = std::move(h.retired);
    h.retired.clear();
  }
  for (auto& e : rest) e->host.reset();
}

}  // namespace zelnor::displayport::kernel::detail
