// Sim backend of devio: hosts register in a process-wide table and callers reach their handler
// and connection events directly, on the caller's thread.
#include <dbgout/dbgout.h>

#include <map>
#include <mutex>
#include <set>

#include "devio/devio_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::devio {
namespace {

// Serves devices inside one process by calling the host's handler straight from the caller's
// thread. A host registers its device in a table by name; opening finds the device, asks the
// opened event and returns a connection that shares ownership of it. Requests, events and stopping
// all take the device's callMu, which stands in for the single host thread. The table's lock is
// released before callMu is taken, so a handler may open or host other devices.
struct SimDevice {
  std::mutex callMu;  // one request or event at a time, like a host's single thread; guards below
  // Goes false once, in Stop, and stays so. It tells an opener that found the device just before
  // its removal that it came too late.
  bool alive = true;
  uint64_t nextConnection = 1;
  std::set<uint64_t> open;  // connections owed a closed event
  Handler handler;
  ConnectionEvents events;
};

struct SimTable {
  std::mutex mu;  // leaf; guards devices (never held while a handler runs)
  std::map<std::string, std::shared_ptr<SimDevice>> devices;
};

SimTable& Table() {
  static zelnor::NoDestructor<SimTable> table;
  return table.Get();
}

// With callMu held.
void RunClosed(SimDevice& device, uint64_t connection) {
  if (!device.events.closed) return;
  try {
    device.events.closed(connection);
  } catch (const std::exception& e) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"closed event of connection %I64u threw: %S",
           static_cast<unsigned long long>(connection), e.what());
  } catch (...) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"closed event of connection %I64u threw",
           static_cast<unsigned long long>(connection));
  }
}

class SimConnection final : public Connection {
 public:
  SimConnection(std::shared_ptr<SimDevice> device, uint64_t id) : device_(std::move(device)), id_(id) {}
  ~SimConnection() override {
    // Waits for a request or event running on any connection of this device, not just this one.
    std::lock_guard<std::mutex> lock(device_->callMu);
    // A stopped host has closed it already.
    if (device_->open.erase(id_) != 0) RunClosed(*device_, id_);
  }

  uint32_t Call(Request* request, Reply* reply) override {
    std::lock_guard<std::mutex> lock(device_->callMu);
    // After Stop the set is empty and alive is false, so connections that outlive their host fail
    // here without touching the handler.
    if (!device_->alive || device_->open.count(id_) == 0) return kErrorGenFailure;
    request->connection = id_;
    try {
      device_->handler(*request, reply);
    } catch (...) {
      *reply = Reply();
      reply->status = kErrorGenFailure;
    }
    // A failed request carries no data or memory to the caller, whatever the handler had filled in
    // before setting the status.
    if (reply->status != kErrorSuccess) {
      reply->out.clear();
      reply->memFd.reset();
    }
    if (!reply->memFd.valid()) reply->memSize = 0;
    return kErrorSuccess;
  }

 private:
  std::shared_ptr<SimDevice> device_;
  const uint64_t id_;
};

class SimHost final : public DeviceHost {
 public:
  SimHost(std::string name, std::shared_ptr<SimDevice> device) : name_(std::move(name)), device_(std::move(device)) {}
  ~SimHost() override { Stop(); }
  const std::string& Name() const override { return name_; }
  void Stop() override {
    {
      SimTable& t = Table();
      std::lock_guard<std::mutex> lock(t.mu);
      auto it = t.devices.find(name_);
      // The comparison matters when Stop runs again, as it does from the destructor: by then a new
      // host may have registered the same name, and its entry must stay.
      if (it != t.devices.end() && it->second == device_) t.devices.erase(it);
    }
    // The name is already out of the table, so no new opener can find the device while this waits.
    // The mutex is not recursive, so a handler calling Stop on its own host would block itself
    // here.
    std::lock_guard<std::mutex> lock(device_->callMu);  // waits for a request in flight
    device_->alive = false;
    // Taking the ids out first settles who owes the closed event: a connection destroyed later
    // finds its id missing and doesn't run it again.
    std::set<uint64_t> open = std::move(device_->open);
    device_->open.clear();
    for (uint64_t id : open) RunClosed(*device_, id);
  }

 private:
  const std::string name_;
  std::shared_ptr<SimDevice> device_;
};

}  // namespace

std::unique_ptr<Connection> OpenSimConnection(const std::string& canonical, uint32_t* error) {
  std::shared_ptr<SimDevice> device;
  {
    SimTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.devices.find(canonical);
    if (it == t.devices.end()) {
      *error = kErrorFileNotFound;
      return nullptr;
    }
    device = it->second;
  }
  // Taken after the table's lock is dropped, since it may wait for a long request, and the opened
  // event below runs under it.
  std::lock_guard<std::mutex> lock(device->callMu);
  if (!device->alive) {  // stopped since we found it
    *error = kErrorFileNotFound;
    return nullptr;
  }
  // A refused open uses up its number too: if connection 1 is refused, the next caller is 2.
  uint64_t id = device->nextConnection++;
  uint32_t answer = kErrorSuccess;
  if (device->events.opened) {
    try {
      answer = device->events.opened(id);
    } catch (const std::exception& e) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"%S: opened event threw: %S", canonical.c_str(), e.what());
      answer = kErrorGenFailure;
    } catch (...) {
      answer = kErrorGenFailure;
    }
  }
  if (answer != kErrorSuccess) {
    *error = answer;
    return nullptr;
  }
  // Recorded only after acceptance, so a refused open never gets a closed event.
  device->open.insert(id);
  return std::make_unique<SimConnection>(device, id);
}

std::unique_ptr<DeviceHost> CreateSimHost(const std::string& canonical, Handler handler, ConnectionEvents events,
                                          uint32_t* error) {
  auto device = std::make_shared<SimDevice>();
  // The device is filled in before it enters the table, because an opener can use it as soon as
  // the table's lock is released.
  device->handler = std::move(handler);
  device->events = std::move(events);
  SimTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  // emplace leaves an existing entry alone, so a second host for the name fails and the first
  // keeps serving.
  if (!t.devices.emplace(canonical, device).second) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S is already served", canonical.c_str());
    *error = kErrorAlreadyExists;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<SimHost>(canonical, std::move(device));
}

}  // namespace zelnor::platform::devio
