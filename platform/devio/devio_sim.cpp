// Sim backend of devio: hosts register in a process-wide table and callers reach their handler
// directly, on the caller's thread.
#include <dbgout/dbgout.h>

#include <map>
#include <mutex>

#include "devio/devio_internal.h"
#include "zelnor/no_destructor.h"

namespace zelnor::platform::devio {
namespace {

struct SimDevice {
  std::mutex callMu;  // one request at a time, like a host's single thread; guards alive
  bool alive = true;
  Handler handler;
};

struct SimTable {
  std::mutex mu;  // leaf; guards devices (never held while a handler runs)
  std::map<std::string, std::shared_ptr<SimDevice>> devices;
};

SimTable& Table() {
  static zelnor::NoDestructor<SimTable> table;
  return table.Get();
}

class SimConnection final : public Connection {
 public:
  explicit SimConnection(std::shared_ptr<SimDevice> device) : device_(std::move(device)) {}
  uint32_t Call(const Request& request, Reply* reply) override {
    std::lock_guard<std::mutex> lock(device_->callMu);
    if (!device_->alive) return kErrorGenFailure;
    try {
      device_->handler(request, reply);
    } catch (...) {
      *reply = Reply();
      reply->status = kErrorGenFailure;
    }
    if (reply->status != kErrorSuccess) {
      reply->out.clear();
      reply->memFd.reset();
    }
    if (!reply->memFd.valid()) reply->memSize = 0;
    return kErrorSuccess;
  }

 private:
  std::shared_ptr<SimDevice> device_;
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
      if (it != t.devices.end() && it->second == device_) t.devices.erase(it);
    }
    std::lock_guard<std::mutex> lock(device_->callMu);  // waits for a request in flight
    device_->alive = false;
  }

 private:
  const std::string name_;
  std::shared_ptr<SimDevice> device_;
};

}  // namespace

std::unique_ptr<Connection> OpenSimConnection(const std::string& canonical, uint32_t* error) {
  SimTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.devices.find(canonical);
  if (it == t.devices.end()) {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  return std::make_unique<SimConnection>(it->second);
}

std::unique_ptr<DeviceHost> CreateSimHost(const std::string& canonical, Handler handler, uint32_t* error) {
  auto device = std::make_shared<SimDevice>();
  device->handler = std::move(handler);
  SimTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.devices.emplace(canonical, device).second) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"%S is already served", canonical.c_str());
    *error = kErrorAlreadyExists;
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<SimHost>(canonical, std::move(device));
}

}  // namespace zelnor::platform::devio
