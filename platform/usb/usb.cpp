// USB notifications: the subscriber list shared by both backends, and the udev monitor thread.
#include "usb/usb.h"

#include <dbgout/dbgout.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/platform_env.h"
#include "zelnor/no_destructor.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform::usb {
namespace {

// Feeds USB device events to subscribers. A real event arrives on the udev monitor thread, where
// Run turns it into a UsbEvent and hands it to Deliver; a simulated one enters Deliver straight
// from InjectSim. Deliver calls the subscribers one after another from a snapshot of the list. The
// monitor thread is started for the first subscriber and ends after the last one has left. The
// free functions pass their calls to one shared Hub.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// libudev returns null for an absent property or attribute, and a std::string must not be built
// from null.
std::string Str(const char* s) { return s ? s : ""; }

UsbEvent EventFromDevice(udev_device* dev) {
  UsbEvent ev;
  ev.actionName = Str(udev_device_get_action(dev));
  ev.action = ActionFromName(ev.actionName);
  ev.syspath = Str(udev_device_get_syspath(dev));
  ev.devnode = Str(udev_device_get_devnode(dev));
  // PRODUCT comes with every event, also with "remove" when the sysfs attributes are gone.
  if (!ParseProductValue(Str(udev_device_get_property_value(dev, "PRODUCT")), &ev.vid, &ev.pid)) {
    // A failed ParseProductValue leaves vid and pid untouched, and so does ParseHex16 on a missing
    // attribute, which arrives as "". An ID found nowhere therefore stays 0.
    ParseHex16(Str(udev_device_get_sysattr_value(dev, "idVendor")), &ev.vid);
    ParseHex16(Str(udev_device_get_sysattr_value(dev, "idProduct")), &ev.pid);
  }
  ev.serial = Str(udev_device_get_property_value(dev, "ID_SERIAL_SHORT"));
  if (ev.serial.empty() && ev.action != Action::Remove) ev.serial = Str(udev_device_get_sysattr_value(dev, "serial"));
  ev.product = Str(udev_device_get_property_value(dev, "ID_MODEL"));
  if (ev.product.empty() && ev.action != Action::Remove) ev.product = Str(udev_device_get_sysattr_value(dev, "product"));
  return ev;
}

// Lock order: lifeMu, then deliverMu, then listMu (innermost).
class Hub {
 public:
  int Subscribe(Subscriber cb, uint64_t* token) {
    if (!cb || !token) return -EINVAL;
    if (deliveringThread_ == std::this_thread::get_id()) {
      // From inside a subscriber: the backend is up, and lifeMu may be held by an Unsubscribe
      // that waits for this very delivery.
      std::lock_guard<std::mutex> lock(listMu_);
      *token = ++lastToken_;
      subs_.emplace(*token, std::make_shared<Subscriber>(std::move(cb)));
      return 0;
    }
    std::lock_guard<std::mutex> life(lifeMu_);
    bool first;
    {
      std::lock_guard<std::mutex> lock(listMu_);
      first = subs_.empty();
    }
    if (first) {
      // The choice is made only on an empty list, so the backend does not change under subscribers
      // already present.
      sim_ = ChooseBackend("USB") == Backend::Sim;
      if (!sim_) {
        int rc = StartMonitor();
        // On failure nothing has been added and *token is unset, so a later Subscribe finds the
        // list still empty and tries again.
        if (rc != 0) return rc;
      } else {
        DBGOUT(DBG_USB, DBG_INFO, L"USB notifications: simulated");
      }
    }
    std::lock_guard<std::mutex> lock(listMu_);
    *token = ++lastToken_;
    subs_.emplace(*token, std::make_shared<Subscriber>(std::move(cb)));
    return 0;
  }

  int Unsubscribe(uint64_t token) {
    // Only the delivering thread can find its own id here. It already holds deliverMu_ through
    // Deliver, so locking it again would deadlock, and lifeMu_ may belong to a thread that waits
    // for this delivery.
    bool inside = deliveringThread_ == std::this_thread::get_id();
    std::unique_lock<std::mutex> life(lifeMu_, std::defer_lock);
    std::unique_lock<std::mutex> deliver(deliverMu_, std::defer_lock);
    if (!inside) {
      // Waiting for the delivery in progress makes "not called again" hold on return.
      life.lock();
      deliver.lock();
    }
    bool last;
    {
      std::lock_guard<std::mutex> lock(listMu_);
      if (subs_.erase(token) == 0) return -ENOENT;
      last = subs_.empty();
    }
    if (last && !sim_) {
      if (inside) {
        stopWanted_ = true;  // the monitor thread ends itself after this delivery
      } else {
        // The monitor thread may be waiting for deliverMu_ in Deliver; joining it with the lock
        // held would never end.
        deliver.unlock();
        StopMonitor();
      }
    }
    return 0;
  }

  int InjectSim(const UsbEvent& ev) {
    {
      std::lock_guard<std::mutex> lock(listMu_);
      // sim_ describes the backend only while there are subscribers. With an empty list it may be
      // left over from earlier ones, so ChooseBackend decides below.
      if (!subs_.empty() && !sim_) return -EPERM;
    }
    if (ChooseBackend("USB") != Backend::Sim) return -EPERM;
    Deliver(ev);
    return 0;
  }

 private:
  void Deliver(const UsbEvent& ev) {
    std::lock_guard<std::mutex> deliver(deliverMu_);
    std::map<uint64_t, std::shared_ptr<Subscriber>> subs;
    {
      std::lock_guard<std::mutex> lock(listMu_);
      // The copy lets subscribers change subs_ without upsetting this loop, and its shared_ptr
      // keeps a callback alive when it removes itself while running. One added during the delivery
      // first hears the next event.
      subs = subs_;
    }
    deliveringThread_ = std::this_thread::get_id();
    for (auto& [token, cb] : subs) {
      {
        std::lock_guard<std::mutex> lock(listMu_);
        if (subs_.count(token) == 0) continue;  // removed by an earlier subscriber
      }
      // An exception leaving the monitor thread would end the process; it would also skip the
      // later subscribers and leave deliveringThread_ set.
      try {
        (*cb)(ev);
      } catch (...) {
        DBGOUT(DBG_USB, DBG_ERR, L"USB subscriber %llu threw", static_cast<unsigned long long>(token));
      }
    }
    deliveringThread_ = std::thread::id();
  }

  // Called with lifeMu held.
  int StartMonitor() {
    if (thread_.joinable()) thread_.join();  // ended itself when its last subscriber left
    // Cleared only after the join: the old thread tests this flag when its delivery ends, and on
    // false it would return to poll and the join would hang.
    stopWanted_ = false;
    UdevPtr<udev> u(udev_new());
    if (!u) {
      DBGOUT(DBG_USB, DBG_ERR, L"udev_new failed; USB notifications are off");
      return -ENODEV;
    }
    // With "udev" as the source, events come after the udev rules have run, so properties such as
    // ID_MODEL are filled in.
    UdevPtr<udev_monitor> mon(udev_monitor_new_from_netlink(u.get(), "udev"));
    if (!mon) {
      DBGOUT(DBG_USB, DBG_ERR, L"cannot open the udev monitor; USB notifications are off");
      return -ENODEV;
    }
    if (udev_monitor_filter_add_match_subsystem_devtype(mon.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(mon.get()) < 0) {
      DBGOUT(DBG_USB, DBG_ERR, L"cannot listen to the udev monitor; USB notifications are off");
      return -ENODEV;
    }
    UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) {
      DBGOUT(DBG_USB, DBG_ERR, L"eventfd failed, errno %d", errno);
      return -ENODEV;
    }
    try {
      // Run gets the raw monitor pointer and descriptor number, which do not change when ownership
      // moves to the members below. If the thread cannot start, the locals release everything.
      thread_ = std::thread([this, fd = stop.get(), m = mon.get()] { Run(m, fd); });
    } catch (const std::exception& e) {
      DBGOUT(DBG_USB, DBG_ERR, L"cannot start the USB monitor thread: %S", e.what());
      return -ENODEV;
    }
    udev_ = std::move(u);
    monitor_ = std::move(mon);
    stopFd_ = std::move(stop);
    DBGOUT(DBG_USB, DBG_INFO, L"USB notifications: udev monitor started");
    return 0;
  }

  // Called with lifeMu held, not on the monitor thread.
  void StopMonitor() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      // Adding 1 to the eventfd makes it readable and so wakes the poll in Run, which has no
      // timeout.
      if (write(stopFd_.get(), &one, sizeof one) < 0) DBGOUT(DBG_USB, DBG_ERR, L"cannot wake the USB monitor, errno %d", errno);
      thread_.join();
    }
    // Released only after the join, since Run uses the monitor and both descriptors until it
    // returns.
    monitor_.reset();
    udev_.reset();
    stopFd_.reset();
  }

  void Run(udev_monitor* mon, int stopFd) {
    pthread_setname_np(pthread_self(), "UsbMonitor");
    pollfd fds[2] = {{udev_monitor_get_fd(mon), POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Tested again after a delivery, because a subscriber that removed the last entry set it on
    // this very thread; no wake-up is needed then.
    while (!stopWanted_) {
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        DBGOUT(DBG_USB, DBG_ERR, L"poll failed, errno %d; USB notifications stop", errno);
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        DBGOUT(DBG_USB, DBG_ERR, L"udev monitor failed; USB notifications stop");
        return;
      }
      if (fds[0].revents & POLLIN) {
        UdevPtr<udev_device> dev(udev_monitor_receive_device(mon));
        if (!dev) continue;  // filtered out or malformed
        UsbEvent ev = EventFromDevice(dev.get());
        DBGOUT(DBG_USB, DBG_TRACE, L"udev %S %S %04x:%04x", ev.actionName.c_str(), ev.syspath.c_str(), ev.vid, ev.pid);
        Deliver(ev);
      }
    }
  }

  std::mutex lifeMu_;
  std::mutex deliverMu_;
  std::mutex listMu_;
  std::map<uint64_t, std::shared_ptr<Subscriber>> subs_;
  // Raised before use, so the first token is 1.
  uint64_t lastToken_ = 0;
  std::atomic<bool> sim_{false};
  std::atomic<std::thread::id> deliveringThread_{};
  std::atomic<bool> stopWanted_{false};
  std::thread thread_;
  UdevPtr<udev> udev_;
  UdevPtr<udev_monitor> monitor_;
  UniqueFd stopFd_;
};

Hub& TheHub() {
  static zelnor::NoDestructor<Hub> hub;
  return hub.Get();
}

}  // namespace

int Subscribe(Subscriber cb, uint64_t* token) { return TheHub().Subscribe(std::move(cb), token); }
int Unsubscribe(uint64_t token) { return TheHub().Unsubscribe(token); }
int InjectSim(const UsbEvent& ev) { return TheHub().InjectSim(ev); }

bool ParseHex16(const std::string& value, uint16_t* out) {
  // Four digits reach at most 0xffff, so v cannot overflow. "5ac" gives 0x05ac; "0x12" fails
  // because from_chars stops at the x.
  if (value.empty() || value.size() > 4) return false;
  uint16_t v = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return false;
  *out = v;
  return true;
}

bool ParseProductValue(const std::string& value, uint16_t* vid, uint16_t* pid) {
  size_t a = value.find('/');
  if (a == std::string::npos) return false;
  size_t b = value.find('/', a + 1);
  if (b == std::string::npos) return false;
  // For "5ac/12a8/1401", a is 3 and b is 8, so the parts are "5ac", "12a8" and "1401". The last is
  // only checked for its form. The outputs are written after all three have parsed, never in part.
  uint16_t v = 0, p = 0, bcd = 0;
  if (!ParseHex16(value.substr(0, a), &v) || !ParseHex16(value.substr(a + 1, b - a - 1), &p) ||
      !ParseHex16(value.substr(b + 1), &bcd)) {
    return false;
  }
  *vid = v;
  *pid = p;
  return true;
}

Action ActionFromName(const std::string& name) {
  if (name == "add") return Action::Add;
  if (name == "remove") return Action::Remove;
  return Action::Other;
}

}  // namespace zelnor::platform::usb
