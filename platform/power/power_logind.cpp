// logind backend: PrepareForSleep, our session's Active property and a delay inhibitor, over
// sd-bus. The bus object is set up on the caller's thread in Start, then used only by the
// source's thread until Stop has joined it.
#include <dbgout/dbgout.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "power/power.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform::power {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// Method calls on the bus never wait longer than this, so Start and Stop stay bounded.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

std::string ErrorText(const sd_bus_error* err, int r) {
  if (err && sd_bus_error_is_set(err)) {
    return std::string(err->name) + ": " + (err->message ? err->message : "");
  }
  return std::strerror(r < 0 ? -r : r);
}

bool NoLogind(const sd_bus_error* err) {
  return sd_bus_error_has_name(err, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(err, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

class LogindSource final : public PowerSource {
 public:
  explicit LogindSource(std::string address) : address_(std::move(address)) {}
  ~LogindSource() override { Stop(); }

  int Start(PowerCallback cb) override {
    std::lock_guard<std::mutex> control(control_);
    if (thread_.joinable()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"already started");
      return kPowerErrStarted;
    }
    int rc = Connect();
    if (rc == 0) rc = Subscribe();
    if (rc == 0) {
      wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_.valid()) {
        rc = -errno;
        DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd: %S", std::strerror(-rc));
      }
    }
    if (rc != 0) {
      Teardown();
      return rc;
    }
    cb_ = std::move(cb);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  int Stop() override {
    if (std::this_thread::get_id() == worker_.load()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"called from the power callback; not stopping");
      return kPowerErrFromCallback;
    }
    std::lock_guard<std::mutex> control(control_);
    if (!thread_.joinable()) return 0;
    stop_ = true;
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot wake the power thread: %S", std::strerror(errno));
    }
    thread_.join();
    Teardown();
    cb_ = nullptr;
    return 0;
  }

  bool InhibitorHeld() const override { return held_; }
  bool SessionWatched() const override { return watched_; }

  int Inject(PowerEvent) override { return kPowerErrNotSim; }

 private:
  int Connect() {
    std::string address = address_;
    if (address.empty()) {
      const char* env = std::getenv("ZELNOR_POWER_BUS");
      if (env && *env) address = env;
    }
    int r;
    if (address.empty()) {
      r = sd_bus_open_system(&bus_);
    } else {
      r = sd_bus_new(&bus_);
      if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      if (r >= 0) r = sd_bus_negotiate_fds(bus_, 1);
      if (r >= 0) r = sd_bus_start(bus_);
    }
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot connect to the bus %S: %S",
             address.empty() ? "(system)" : address.c_str(), std::strerror(-r));
      return kPowerErrNoBus;
    }
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    return 0;
  }

  int Subscribe() {
    // Only logind itself may announce a suspend: anyone on the bus can send a signal with
    // this name, so the match is on the owner of logind's name.
    int r = sd_bus_match_signal(bus_, nullptr, kLogind, kManagerPath, kManager, "PrepareForSleep",
                                &LogindSource::OnPrepareForSleep, this);
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot subscribe to PrepareForSleep: %S", std::strerror(-r));
      return kPowerErrNoBus;
    }

    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "Inhibit", &err, &reply, "ssss",
                           "sleep", "Zelnor", "Stopping the tablets' connections before sleep",
                           "delay");
    if (r < 0) {
      bool gone = NoLogind(&err);
      DBGOUT(DBG_GENERAL, gone ? DBG_ERR : DBG_WARN, L"Inhibit: %S", ErrorText(&err, r).c_str());
      sd_bus_error_free(&err);
      if (gone) return kPowerErrNoLogind;
      // Denied or failed: events still come, the system just does not wait for us.
    } else {
      KeepInhibitor(reply);
      sd_bus_message_unref(reply);
    }

    WatchSession();
    return 0;
  }

  // Our session's object, or empty (logged) when this process has none.
  std::string FindSession() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* id = std::getenv("XDG_SESSION_ID");
    int r;
    if (id && *id) {
      r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "GetSession", &err, &reply, "s", id);
    } else {
      r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "GetSessionByPID", &err, &reply, "u",
                             static_cast<uint32_t>(getpid()));
    }
    std::string path;
    const char* p = nullptr;
    if (r >= 0 && sd_bus_message_read(reply, "o", &p) >= 0 && p) path = p;
    if (path.empty()) {
      DBGOUT(DBG_GENERAL, DBG_INFO, L"no login session for this process (%S); session events off",
             ErrorText(&err, r < 0 ? r : -EBADMSG).c_str());
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return path;
  }

  void WatchSession() {
    std::string path = FindSession();
    if (path.empty()) return;
    std::string match = "type='signal',sender='" + std::string(kLogind) + "',path='" + path +
                        "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                        "arg0='" + kSession + "'";
    int r = sd_bus_add_match(bus_, nullptr, match.c_str(), &LogindSource::OnPropertiesChanged, this);
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot watch session %S: %S; session events off", path.c_str(),
             std::strerror(-r));
      return;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int active = 0;
    r = sd_bus_get_property_trivial(bus_, kLogind, path.c_str(), kSession, "Active", &err, 'b', &active);
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Active of %S: %S; taken as active", path.c_str(),
             ErrorText(&err, r).c_str());
      active = 1;
    }
    sd_bus_error_free(&err);
    sessionPath_ = path;
    active_ = active != 0;
    watched_ = true;
    DBGOUT(DBG_GENERAL, DBG_INFO, L"watching session %S (active %d)", path.c_str(), active_ ? 1 : 0);
  }

  // Keeps the lock from an Inhibit reply. The fd belongs to the message, hence the copy.
  void KeepInhibitor(sd_bus_message* reply) {
    int fd = -1;
    int r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0 || fd < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Inhibit reply without a lock: %S", std::strerror(r < 0 ? -r : EBADMSG));
      return;
    }
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own.valid()) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot keep the sleep lock: %S", std::strerror(errno));
      return;
    }
    // A suspend announced while the request was on its way: logind is already waiting
    // only for the locks it knew of, so holding this one would delay nothing but resume.
    if (sleeping_) return;
    inhibit_ = std::move(own);
    held_ = true;
    DBGOUT(DBG_GENERAL, DBG_VERB, L"sleep lock held");
  }

  void ReleaseInhibitor() {
    if (!inhibit_.valid()) return;
    inhibit_.reset();
    held_ = false;
    DBGOUT(DBG_GENERAL, DBG_VERB, L"sleep lock released");
  }

  void RetakeInhibitor() {
    if (inhibit_.valid() || inhibitPending_) return;
    int r = sd_bus_call_method_async(bus_, nullptr, kLogind, kManagerPath, kManager, "Inhibit",
                                     &LogindSource::OnInhibitReply, this, "ssss", "sleep", "Zelnor",
                                     "Stopping the tablets' connections before sleep", "delay");
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Inhibit: %S", std::strerror(-r));
      return;
    }
    inhibitPending_ = true;
  }

  void Deliver(PowerEvent event) {
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"power event %S", EventName(event));
    if (cb_) cb_(event);
  }

  void SetActive(bool active) {
    if (active == active_) return;
    active_ = active;
    Deliver(active ? PowerEvent::SessionActive : PowerEvent::SessionInactive);
  }

  static int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    int start = 0;
    int r = sd_bus_message_read(m, "b", &start);
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"malformed PrepareForSleep: %S", std::strerror(-r));
      return 0;
    }
    if (start) {
      self->sleeping_ = true;
      self->Deliver(PowerEvent::Suspend);
      // The handler has done its work: let the system go to sleep.
      self->ReleaseInhibitor();
    } else {
      self->sleeping_ = false;
      self->RetakeInhibitor();
      self->Deliver(PowerEvent::Resume);
    }
    return 0;
  }

  static int OnInhibitReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    self->inhibitPending_ = false;
    const sd_bus_error* err = sd_bus_message_get_error(m);
    if (err) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Inhibit: %S", ErrorText(err, -EIO).c_str());
      return 0;
    }
    self->KeepInhibitor(m);
    return 0;
  }

  static int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::strcmp(iface, kSession) != 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    int found = -1;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (name && std::strcmp(name, "Active") == 0) {
        int v = 0;
        if (sd_bus_message_read(m, "v", "b", &v) < 0) {
          DBGOUT(DBG_GENERAL, DBG_WARN, L"Active of the session is not a boolean");
          return 0;
        }
        found = v != 0;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
    bool invalidated = false;
    if (found < 0 && sd_bus_message_enter_container(m, 'a', "s") > 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(m, "s", &name) > 0) {
        if (name && std::strcmp(name, "Active") == 0) invalidated = true;
      }
      sd_bus_message_exit_container(m);
    }
    if (found >= 0) {
      self->SetActive(found != 0);
    } else if (invalidated) {
      self->RefreshActive();
    }
    return 0;
  }

  // Active announced without its value: ask for it.
  void RefreshActive() {
    int r = sd_bus_call_method_async(bus_, nullptr, kLogind, sessionPath_.c_str(),
                                     "org.freedesktop.DBus.Properties", "Get", &LogindSource::OnActiveReply,
                                     this, "ss", kSession, "Active");
    if (r < 0) DBGOUT(DBG_GENERAL, DBG_WARN, L"Get Active: %S", std::strerror(-r));
  }

  static int OnActiveReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    int v = 0;
    const sd_bus_error* err = sd_bus_message_get_error(m);
    if (err || sd_bus_message_read(m, "v", "b", &v) < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Get Active: %S", ErrorText(err, -EBADMSG).c_str());
      return 0;
    }
    self->SetActive(v != 0);
    return 0;
  }

  void Run() {
    worker_ = std::this_thread::get_id();
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"lost the bus: %S; no more power events", std::strerror(-r));
        break;
      }
      if (r > 0) continue;
      pollfd fds[2] = {};
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      fds[1].fd = wake_.get();
      fds[1].events = POLLIN;
      int timeoutMs = -1;
      uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeoutMs = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec + 999) / 1000);
      }
      if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"poll: %S", std::strerror(errno));
        break;
      }
    }
    // Whatever ended the loop, the system must not wait for us any more.
    ReleaseInhibitor();
    worker_ = std::thread::id();
  }

  // Only while no thread runs.
  void Teardown() {
    ReleaseInhibitor();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    wake_.reset();
    watched_ = false;
    sessionPath_.clear();
    sleeping_ = false;
    inhibitPending_ = false;
  }

  const std::string address_;
  std::mutex control_;  // Start/Stop against each other
  sd_bus* bus_ = nullptr;
  UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> worker_{};
  PowerCallback cb_;

  // The source's thread only (Start's thread before it starts).
  UniqueFd inhibit_;
  bool inhibitPending_ = false;
  bool sleeping_ = false;
  bool active_ = true;
  std::string sessionPath_;

  std::atomic<bool> held_{false};
  std::atomic<bool> watched_{false};
};

}  // namespace

std::unique_ptr<PowerSource> CreateLogind(const std::string& busAddress) {
  return std::make_unique<LogindSource>(busAddress);
}

}  // namespace zelnor::platform::power
