// logind backend: PrepareForSleep, PrepareForShutdown, our session's Active and State
// properties, its Lock and Unlock, SessionRemoved, and two delay inhibitors, over sd-bus. The bus object is set up on the caller's thread in Start, then used only by the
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

// Turns logind's D-Bus signals into PowerEvent callbacks and holds the file descriptors that make
// logind wait before sleep and shutdown. Start connects, subscribes, takes both locks and looks up
// the session on the caller's thread, then hands the bus to Run, whose loop dispatches the static
// On... handlers. These update the state and call the user through Deliver. Only the lock
// descriptors, their blocked flags and a few atomics are shared between threads; the rest belongs
// to the loop while it runs. Stop wakes and joins the loop before Teardown closes the bus, after
// which Start may be called again.
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// Method calls on the bus never wait longer than this, so Start and Stop stay bounded.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

// Prefers the D-Bus error's name and message; without one, r is read as an errno of either sign,
// so -EIO and EIO give the same text.
std::string ErrorText(const sd_bus_error* err, int r) {
  if (err && sd_bus_error_is_set(err)) {
    return std::string(err->name) + ": " + (err->message ? err->message : "");
  }
  return std::strerror(r < 0 ? -r : r);
}

// These two errors mean that nobody owns logind's name on the bus, unlike a refusal or a timeout
// from a logind that is there.
bool NoLogind(const sd_bus_error* err) {
  return sd_bus_error_has_name(err, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
         sd_bus_error_has_name(err, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

class LogindSource;

// One delay inhibitor. fd and blocked under the source's lockMu_; pending on its thread only.
struct DelayLock {
  // Lets OnInhibitReply, which is handed only the lock, get back to the source.
  LogindSource* source = nullptr;
  const char* what = "";  // logind's word: "sleep", "shutdown"
  const char* why = "";
  UniqueFd fd;
  bool blocked = false;   // a lock granted now would only hold things up: drop it
  bool pending = false;   // an Inhibit call is on its way
  // Follows whether fd is valid, as an atomic, so that InhibitorHeld can read it without lockMu_.
  std::atomic<bool> held{false};
};

class LogindSource final : public PowerSource {
 public:
  // Nothing is opened here; the locks only get their fixed texts and the way back to this object.
  explicit LogindSource(std::string address) : address_(std::move(address)) {
    sleepLock_.source = this;
    sleepLock_.what = "sleep";
    sleepLock_.why = "Stopping the tablets' connections before sleep";
    shutdownLock_.source = this;
    shutdownLock_.what = "shutdown";
    shutdownLock_.why = "Stopping the tablets' connections before the system goes down";
  }
  ~LogindSource() override { Stop(); }

  int Start(PowerCallback cb) override {
    std::lock_guard<std::mutex> control(control_);
    // Also true when Run has ended by itself after losing the bus: Stop must join that thread
    // before a new Start is accepted.
    if (thread_.joinable()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"already started");
      return kPowerErrStarted;
    }
    // An earlier run may have left blocked set, by ShutdownHandled or an announced suspend. It
    // must be cleared before Subscribe, or KeepInhibitor would drop the new locks.
    for (DelayLock* l : {&sleepLock_, &shutdownLock_}) {
      std::lock_guard<std::mutex> lock(lockMu_);
      l->blocked = false;
    }
    loggedOff_ = false;
    int rc = Connect();
    if (rc == 0) rc = Subscribe();
    if (rc == 0) {
      wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_.valid()) {
        rc = -errno;
        DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd: %S", std::strerror(-rc));
      }
    }
    // A failed step may leave an open bus and held locks behind. Teardown lets them go, so that
    // the system is not delayed by a source that does not run and Start can be tried again.
    if (rc != 0) {
      Teardown();
      return rc;
    }
    // Set before the thread exists and cleared only after it is joined, so Deliver reads cb_
    // without a lock.
    cb_ = std::move(cb);
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return 0;
  }

  int Stop() override {
    // Checked before control_ is taken: another thread may be in Stop, holding control_ and
    // joining this one, and waiting for it here would deadlock. With no loop running worker_ is
    // the empty id, which matches no caller.
    if (std::this_thread::get_id() == worker_.load()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"called from the power callback; not stopping");
      return kPowerErrFromCallback;
    }
    std::lock_guard<std::mutex> control(control_);
    if (!thread_.joinable()) return 0;
    // Set before the write, so that the loop finds it true when the eventfd wakes it.
    stop_ = true;
    uint64_t one = 1;
    // The loop may sleep in poll without a timeout; a readable eventfd is what ends that wait.
    if (write(wake_.get(), &one, sizeof one) < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot wake the power thread: %S", std::strerror(errno));
    }
    // Waits for a running callback and for Run's own release of the locks; only then may this
    // thread touch the bus.
    thread_.join();
    Teardown();
    cb_ = nullptr;
    return 0;
  }

  using PowerSource::InhibitorHeld;
  bool InhibitorHeld(Inhibitor kind) const override {
    return (kind == Inhibitor::Sleep ? sleepLock_ : shutdownLock_).held;
  }
  bool SessionWatched() const override { return watched_; }

  void ShutdownHandled() override {
    std::lock_guard<std::mutex> lock(lockMu_);
    // Set even when no lock is held: an Inhibit request may still be on its way, and KeepInhibitor
    // then drops its grant. Both work under lockMu_, so a grant is either stored first and
    // released here, or sees the flag.
    shutdownLock_.blocked = true;  // until a shutdown is cancelled
    if (!shutdownLock_.fd.valid()) return;
    shutdownLock_.fd.reset();
    shutdownLock_.held = false;
    DBGOUT(DBG_GENERAL, DBG_VERB, L"shutdown lock released: exit handled");
  }

  int Inject(PowerEvent) override { return kPowerErrNotSim; }

 private:
  // The address given to the constructor wins over the environment, and an empty variable counts
  // as unset. On failure bus_ may already be allocated; Start's Teardown frees it.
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
      // A message bus, unlike a direct peer, needs the client to register before it routes calls
      // and signals. This and the next setting must come before the start.
      if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
      // Inhibit answers with a file descriptor, so the connection must be able to carry them.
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

  // The signal matches come before the Inhibit calls, so an announcement made during those calls
  // is queued and handled once Run starts. No slots are kept: the matches live as long as the bus
  // object.
  int Subscribe() {
    // Only logind itself may announce a suspend: anyone on the bus can send a signal with
    // this name, so the match is on the owner of logind's name.
    int r = sd_bus_match_signal(bus_, nullptr, kLogind, kManagerPath, kManager, "PrepareForSleep",
                                &LogindSource::OnPrepareForSleep, this);
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, nullptr, kLogind, kManagerPath, kManager, "PrepareForShutdown",
                              &LogindSource::OnPrepareForShutdown, this);
    }
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot subscribe to logind's signals: %S", std::strerror(-r));
      return kPowerErrNoBus;
    }

    for (DelayLock* l : {&sleepLock_, &shutdownLock_}) {
      sd_bus_error err = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "Inhibit", &err, &reply, "ssss", l->what,
                             "Zelnor", l->why, "delay");
      if (r < 0) {
        // Only a missing logind fails Start, since no event could come then.
        bool gone = NoLogind(&err);
        DBGOUT(DBG_GENERAL, gone ? DBG_ERR : DBG_WARN, L"Inhibit %S: %S", l->what, ErrorText(&err, r).c_str());
        sd_bus_error_free(&err);
        if (gone) return kPowerErrNoLogind;
        // Denied or failed: events still come, the system just does not wait for us.
      } else {
        KeepInhibitor(l, reply);
        // Frees the reply and the descriptor in it; KeepInhibitor has made its own copy by now.
        sd_bus_message_unref(reply);
      }
    }

    // Its failure does not fail Start: the sleep and shutdown events work without a session.
    WatchSession();
    return 0;
  }

  // Our session's object, or empty (logged) when this process has none.
  std::string FindSession() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const char* id = std::getenv("XDG_SESSION_ID");
    int r;
    // The session id from the environment comes first; the pid lookup is used when it is unset or
    // empty, not when GetSession fails.
    if (id && *id) {
      r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "GetSession", &err, &reply, "s", id);
    } else {
      r = sd_bus_call_method(bus_, kLogind, kManagerPath, kManager, "GetSessionByPID", &err, &reply, "u",
                             static_cast<uint32_t>(getpid()));
    }
    std::string path;
    const char* p = nullptr;
    // p points into the reply, so the path is copied before the reply is released below.
    if (r >= 0 && sd_bus_message_read(reply, "o", &p) >= 0 && p) path = p;
    if (path.empty()) {
      // When the call succeeded but its body held no path, r is no error, so EBADMSG is reported
      // in its place.
      DBGOUT(DBG_GENERAL, DBG_INFO, L"no login session for this process (%S); session events off",
             ErrorText(&err, r < 0 ? r : -EBADMSG).c_str());
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    return path;
  }

  // Subscribes first and reads Active afterwards: a change between the two is queued as a signal
  // and compared with active_ later, where the other order could miss it.
  void WatchSession() {
    std::string path = FindSession();
    if (path.empty()) return;
    // Written out by hand for the arg0 test, which limits the match to property changes of the
    // Session interface.
    std::string match = "type='signal',sender='" + std::string(kLogind) + "',path='" + path +
                        "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
                        "arg0='" + kSession + "'";
    int r = sd_bus_add_match(bus_, nullptr, match.c_str(), &LogindSource::OnPropertiesChanged, this);
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, nullptr, kLogind, path.c_str(), kSession, "Lock", &LogindSource::OnLock, this);
    }
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, nullptr, kLogind, path.c_str(), kSession, "Unlock", &LogindSource::OnUnlock,
                              this);
    }
    if (r >= 0) {
      r = sd_bus_match_signal(bus_, nullptr, kLogind, kManagerPath, kManager, "SessionRemoved",
                              &LogindSource::OnSessionRemoved, this);
    }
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
      // With this guess a later Active=false still gives SessionInactive, while a later true gives
      // no event.
      active = 1;
    }
    sd_bus_error_free(&err);
    sessionPath_ = path;
    // Stored directly, not through SetActive, because the state at Start must not be delivered as
    // an event.
    active_ = active != 0;
    watched_ = true;
    DBGOUT(DBG_GENERAL, DBG_INFO, L"watching session %S (active %d)", path.c_str(), active_ ? 1 : 0);
  }

  // Keeps the lock from an Inhibit reply. The fd belongs to the message, hence the copy.
  void KeepInhibitor(DelayLock* l, sd_bus_message* reply) {
    int fd = -1;
    int r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0 || fd < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Inhibit reply without a lock: %S", std::strerror(r < 0 ? -r : EBADMSG));
      return;
    }
    // Logind counts the lock as held until every copy of the descriptor is closed, so
    // close-on-exec keeps child processes from prolonging it. The 3 keeps the copy clear of the
    // standard streams. A copy that is not stored below is closed when own goes out of scope.
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own.valid()) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot keep the %S lock: %S", l->what, std::strerror(errno));
      return;
    }
    std::lock_guard<std::mutex> lock(lockMu_);
    // A suspend or shutdown announced while the request was on its way: logind is already
    // waiting only for the locks it knew of, so holding this one would delay nothing useful.
    // After ShutdownHandled the program is on its way out and needs no lock either.
    if (l->blocked) return;
    l->fd = std::move(own);
    l->held = true;
    DBGOUT(DBG_GENERAL, DBG_VERB, L"%S lock held", l->what);
  }

  // Closing the descriptor is what tells logind to stop waiting. Without a lock it does nothing,
  // so Run and Teardown can both call it.
  void ReleaseInhibitor(DelayLock* l) {
    std::lock_guard<std::mutex> lock(lockMu_);
    if (!l->fd.valid()) return;
    l->fd.reset();
    l->held = false;
    DBGOUT(DBG_GENERAL, DBG_VERB, L"%S lock released", l->what);
  }

  void ReleaseInhibitors() {
    ReleaseInhibitor(&sleepLock_);
    ReleaseInhibitor(&shutdownLock_);
  }

  void SetBlocked(DelayLock* l, bool blocked) {
    std::lock_guard<std::mutex> lock(lockMu_);
    l->blocked = blocked;
  }

  // Asks for the lock again without waiting, since it runs inside a signal handler on the loop's
  // thread. A lock still held, or a request still unanswered, makes it a no-op, so repeated
  // signals do not pile up requests.
  void RetakeInhibitor(DelayLock* l) {
    {
      std::lock_guard<std::mutex> lock(lockMu_);
      if (l->fd.valid() || l->pending) return;
    }
    int r = sd_bus_call_method_async(bus_, nullptr, kLogind, kManagerPath, kManager, "Inhibit",
                                     &LogindSource::OnInhibitReply, l, "ssss", l->what, "Zelnor", l->why, "delay");
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Inhibit %S: %S", l->what, std::strerror(-r));
      return;
    }
    // Setting this after the call is in time: replies are dispatched by this same thread, once the
    // current handler has returned.
    l->pending = true;
  }

  // Runs the callback on the loop's thread with no mutex held, so the callback may call
  // ShutdownHandled. Until it returns, no other bus message is handled.
  void Deliver(PowerEvent event) {
    DBGOUT(DBG_GENERAL, DBG_TRACE, L"power event %S", EventName(event));
    if (cb_) cb_(event);
  }

  void SetActive(bool active) {
    // Drops repeats: from active, two announcements of false give one SessionInactive.
    if (active == active_) return;
    active_ = active;
    Deliver(active ? PowerEvent::SessionActive : PowerEvent::SessionInactive);
  }

  static int OnPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    // An int, not a bool, because sd-bus stores a D-Bus boolean as an int.
    int start = 0;
    int r = sd_bus_message_read(m, "b", &start);
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"malformed PrepareForSleep: %S", std::strerror(-r));
      return 0;
    }
    if (start) {
      // Blocked until resume, so that a grant still on its way is dropped when the loop reads it
      // after this handler.
      self->SetBlocked(&self->sleepLock_, true);
      self->Deliver(PowerEvent::Suspend);
      // The handler has done its work: let the system go to sleep.
      self->ReleaseInhibitor(&self->sleepLock_);
    } else {
      // Unblocked before the new request, or its grant would be dropped. The request goes out
      // before the Resume callback, but its reply is handled only after that callback returns.
      self->SetBlocked(&self->sleepLock_, false);
      self->RetakeInhibitor(&self->sleepLock_);
      self->Deliver(PowerEvent::Resume);
    }
    return 0;
  }

  static int OnPrepareForShutdown(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    int start = 0;
    int r = sd_bus_message_read(m, "b", &start);
    if (r < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"malformed PrepareForShutdown: %S", std::strerror(-r));
      return 0;
    }
    if (start) {
      // The lock stays until the program has exited in order (ShutdownHandled) or Stop.
      self->SetBlocked(&self->shutdownLock_, true);
      self->Deliver(PowerEvent::Shutdown);
    } else {
      // Also undoes the block set by ShutdownHandled. If the program never let go of the lock, the
      // retake finds it valid and asks for nothing.
      self->SetBlocked(&self->shutdownLock_, false);
      self->RetakeInhibitor(&self->shutdownLock_);
      self->Deliver(PowerEvent::ShutdownCancelled);
    }
    return 0;
  }

  static int OnInhibitReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* l = static_cast<DelayLock*>(userdata);
    // Cleared on errors too, timeouts included, so that the next resume or cancelled shutdown can
    // ask again.
    l->pending = false;
    const sd_bus_error* err = sd_bus_message_get_error(m);
    if (err) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Inhibit %S: %S", l->what, ErrorText(err, -EIO).c_str());
      return 0;
    }
    l->source->KeepInhibitor(l, m);
    return 0;
  }

  // Lock and Unlock signals are passed on as they come, with no stored state to filter repeats.
  static int OnLock(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<LogindSource*>(userdata)->Deliver(PowerEvent::SessionLock);
    return 0;
  }

  static int OnUnlock(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<LogindSource*>(userdata)->Deliver(PowerEvent::SessionUnlock);
    return 0;
  }

  static int OnSessionRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(m, "so", &id, &path) < 0 || !path) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"malformed SessionRemoved");
      return 0;
    }
    // The manager announces the end of every session, so only our own path counts.
    if (self->sessionPath_ == path) self->LogOff();
    return 0;
  }

  // Our session is closing; logind may tell it twice (State, then SessionRemoved).
  void LogOff() {
    // Reset only by Start, which makes LogOff come at most once per run.
    if (loggedOff_) return;
    loggedOff_ = true;
    Deliver(PowerEvent::LogOff);
  }

  // Other states, and null, are ignored.
  void SetState(const char* state) {
    if (state && std::strcmp(state, "closing") == 0) LogOff();
  }

  // The message holds an interface name, a dictionary of changed values and a list of properties
  // named without values. All of it is read before anything is delivered, so a dictionary that
  // cannot be read causes no event.
  static int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::strcmp(iface, kSession) != 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    // -1 means Active was not in the message; 0 and 1 are its value.
    int found = -1;
    std::string state;
    bool stateFound = false;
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
      } else if (name && std::strcmp(name, "State") == 0) {
        const char* v = nullptr;
        if (sd_bus_message_read(m, "v", "s", &v) < 0) {
          DBGOUT(DBG_GENERAL, DBG_WARN, L"State of the session is not a text");
          return 0;
        }
        // Copied, so that the value does not depend on the message's memory while reading goes on.
        state = v ? v : "";
        stateFound = true;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      if (sd_bus_message_exit_container(m) < 0) return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
    bool activeInvalidated = false;
    bool stateInvalidated = false;
    if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(m, "s", &name) > 0) {
        if (name && std::strcmp(name, "Active") == 0) activeInvalidated = true;
        if (name && std::strcmp(name, "State") == 0) stateInvalidated = true;
      }
      sd_bus_message_exit_container(m);
    }
    // A value in the message wins over a query. Active goes before State, so a message with
    // Active=false and State="closing" gives SessionInactive, then LogOff.
    if (found >= 0) {
      self->SetActive(found != 0);
    } else if (activeInvalidated) {
      self->Refresh("Active", &LogindSource::OnActiveReply);
    }
    if (stateFound) {
      self->SetState(state.c_str());
    } else if (stateInvalidated) {
      self->Refresh("State", &LogindSource::OnStateReply);
    }
    return 0;
  }

  // A property announced without its value: ask for it.
  void Refresh(const char* property, sd_bus_message_handler_t onReply) {
    // Asynchronous, so the loop is not held up; the answer reaches onReply on this thread. If the
    // request fails, the last known state stands.
    int r = sd_bus_call_method_async(bus_, nullptr, kLogind, sessionPath_.c_str(),
                                     "org.freedesktop.DBus.Properties", "Get", onReply, this, "ss", kSession,
                                     property);
    if (r < 0) DBGOUT(DBG_GENERAL, DBG_WARN, L"Get %S: %S", property, std::strerror(-r));
  }

  static int OnStateReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    const char* v = nullptr;
    const sd_bus_error* err = sd_bus_message_get_error(m);
    // A null err with an unreadable body is logged as EBADMSG.
    if (err || sd_bus_message_read(m, "v", "s", &v) < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Get State: %S", ErrorText(err, -EBADMSG).c_str());
      return 0;
    }
    self->SetState(v);
    return 0;
  }

  static int OnActiveReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    int v = 0;
    const sd_bus_error* err = sd_bus_message_get_error(m);
    if (err || sd_bus_message_read(m, "v", "b", &v) < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"Get Active: %S", ErrorText(err, -EBADMSG).c_str());
      return 0;
    }
    // Goes through SetActive, so an answer equal to the known state gives no event.
    self->SetActive(v != 0);
    return 0;
  }

  void Run() {
    // Lets Stop recognise a call made from the callback.
    worker_ = std::this_thread::get_id();
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"lost the bus: %S; no more power events", std::strerror(-r));
        break;
      }
      // Something was handled and more may be queued in memory, where poll would not see it; so
      // process again until it returns 0.
      if (r > 0) continue;
      pollfd fds[2] = {};
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      // Nothing reads the eventfd's counter: it is written only after stop_ is set, so the wake-up
      // ends the loop.
      fds[1].fd = wake_.get();
      fds[1].events = POLLIN;
      int timeoutMs = -1;
      uint64_t until = 0;
      // The earliest moment sd-bus needs to run, for example for a call's timeout, in absolute
      // monotonic microseconds; the largest value means none, and poll then waits without limit.
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        // Rounded up: 1500 us left gives (1500 + 999) / 1000 = 2 ms. Rounding down would turn the
        // last part of a millisecond into 0 and spin until the deadline.
        timeoutMs = until <= nowUsec ? 0 : static_cast<int>((until - nowUsec + 999) / 1000);
      }
      // An interrupted wait is no failure; the loop just goes round and checks stop_ again.
      if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"poll: %S", std::strerror(errno));
        break;
      }
    }
    // Whatever ended the loop, the system must not wait for us any more.
    ReleaseInhibitors();
    // A finished thread's id can be reused, and a new thread with that id must not be refused by
    // Stop.
    worker_ = std::thread::id();
  }

  // Only while no thread runs.
  void Teardown() {
    // Needed after a failed Start, where no Run has released the locks.
    ReleaseInhibitors();
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    wake_.reset();
    watched_ = false;
    sessionPath_.clear();
    // Closing the bus discards unanswered requests, so their replies never clear this flag. Left
    // set, it would keep RetakeInhibitor from asking in the next run.
    sleepLock_.pending = false;
    shutdownLock_.pending = false;
  }

  const std::string address_;
  std::mutex control_;  // Start/Stop against each other
  sd_bus* bus_ = nullptr;
  // Eventfd that Stop writes to and Run polls beside the bus.
  UniqueFd wake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::thread::id> worker_{};
  PowerCallback cb_;

  // The source's thread only (Start's thread before it starts).
  bool active_ = true;
  bool loggedOff_ = false;
  std::string sessionPath_;

  mutable std::mutex lockMu_;  // the locks' fd and blocked: ShutdownHandled comes from any thread
  DelayLock sleepLock_;
  DelayLock shutdownLock_;
  // Atomic because SessionWatched may be called from other threads while Start or Stop changes it.
  std::atomic<bool> watched_{false};
};

}  // namespace

// An empty address is resolved in Connect, so the environment is read at each Start, not here.
std::unique_ptr<PowerSource> CreateLogind(const std::string& busAddress) {
  return std::make_unique<LogindSource>(busAddress);
}

}  // namespace zelnor::platform::power
