// The hidden window's event loop: one poll over the X connection, the posted-message queue
// (which also carries USB events), and the device tree's folder.
#include "msgloop/msgloop.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dbgout/dbgout.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs_util.h"
#include "common/platform_env.h"
#include "common/x11_util.h"
#include "devtree/devtree.h"
#include "msgloop/lockkeys_internal.h"
#include "usb/usb.h"
#include "zelnor/unique_fd.h"

namespace zelnor::platform::msgloop {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one thread that turns X events, USB events, device tree changes and posted messages into
// calls of a single window procedure. Other threads put messages into a locked queue and write to
// an eventfd that ends the poll. Each round drains the sources, delivers the queue, then the
// bursts that are due, and sleeps until a descriptor or a deadline. A source that cannot be opened
// is logged and left off. Posts are refused before Start and after Close; closing drops what is
// queued and ends with WM_CLOSE and WM_DESTROY.
struct Msg {
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
};

// A burst of events makes one message: due once the events pause for `quiet`, and at the
// latest `cap` after the first one, so a steady stream still gets through.
struct Burst {
  // Both are empty between bursts; first fixes the latest delivery, due moves with each event.
  std::optional<Clock::time_point> first, due;
  // With quiet 100 ms and cap 1000 ms, events at 0 and 80 ms make it due at 100, then at 180. If
  // they go on, one at 950 ms gives min(1050, 1000), so 1000.
  void Note(Clock::time_point now, Clock::duration quiet, Clock::duration cap) {
    if (!first) first = now;
    due = std::min(now + quiet, *first + cap);
  }
  bool Ready(Clock::time_point now) const { return due && now >= *due; }
  void Clear() { first.reset(), due.reset(); }
};

// Start opens the sources on the caller's thread before the loop thread exists, which is why the
// fields that the loop then uses alone need no lock. What other threads touch is atomic or has its
// own mutex.
class Loop final : public MessageLoop {
 public:
  explicit Loop(const Options& o) : opt_(o) {}
  ~Loop() override {
    // Refused without harm when the loop never started or is closing already.
    Close();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed from its own procedure: nothing to wait for
      } else {
        thread_.join();
      }
    }
    // The subscription's callback holds this object, so it is given back before the members go.
    const uint64_t token = usbToken_.exchange(0);
    if (token) usb::Unsubscribe(token);
  }

  int Start(WndProc proc) override {
    if (!proc) return -EINVAL;
    std::lock_guard<std::mutex> life(lifeMu_);
    if (started_) return -EALREADY;
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"eventfd failed, errno %d", errno);
      return -EIO;
    }
    proc_ = std::move(proc);
    bool sim = ChooseBackend("MSGLOOP") == Backend::Sim;
    if (sim) {
      DBGOUT(DBG_GENERAL, DBG_INFO, L"message loop: simulated, only posted messages");
    } else {
      OpenX();
      if (opt_.watchUsb) OpenUsb();
      if (opt_.watchDevTree) OpenDevTree();
    }
    {
      // Posts are accepted before the thread exists, so that one made by the procedure in its
      // first call is taken. USB events that come earlier are refused by Post.
      std::lock_guard<std::mutex> lock(qMu_);
      accepting_ = true;
    }
    // Set before the thread starts; set afterwards, it could overwrite the false of a loop that
    // had already ended.
    running_ = true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::exception& e) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot start the message loop thread: %S", e.what());
      running_ = false;
      std::lock_guard<std::mutex> lock(qMu_);
      accepting_ = false;
      return -EIO;
    }
    // Set last, so that after a failed start Wait still gives -ESRCH.
    started_ = true;
    return 0;
  }

  int Post(uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    // A close is not queued: it overtakes waiting messages, and its parameters are dropped, as the
    // loop delivers WM_CLOSE with zeros.
    if (msg == WM_CLOSE) return Close();
    {
      std::lock_guard<std::mutex> lock(qMu_);
      if (!accepting_) return -ESHUTDOWN;
      try {
        queue_.push_back({msg, wParam, lParam});
      } catch (const std::bad_alloc&) {
        return -ENOMEM;
      }
    }
    Wake();
    return 0;
  }

  // Only asks the loop to end and does not wait for it. accepting_ turns false once, so a second
  // call gets -ESHUTDOWN.
  int Close() override {
    {
      std::lock_guard<std::mutex> lock(qMu_);
      if (!accepting_) return -ESHUTDOWN;
      accepting_ = false;
    }
    // Must be set before the wake, or the loop could look, find nothing to do and sleep again.
    closing_ = true;
    Wake();
    return 0;
  }

  // A negative timeout only checks. lifeMu_ is held throughout, so a second Wait blocks until the
  // first returns. Called from the window procedure it can only time out, because the same thread
  // sets ended_.
  int Wait(int timeoutMs) override {
    std::lock_guard<std::mutex> life(lifeMu_);
    if (!started_) return -ESRCH;
    {
      std::unique_lock<std::mutex> lock(endMu_);
      if (!endCv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [this] { return ended_; })) {
        return -ETIMEDOUT;
      }
    }
    // Short, since ended_ is set at the very end of Run; the check lets a later Wait succeed as
    // well.
    if (thread_.joinable()) thread_.join();
    return 0;
  }

  bool Running() const override { return running_; }
  bool WatchesX() const override { return xOn_; }
  bool WatchesUsb() const override { return usbToken_ != 0; }

  // Adds USB events to a loop started without them, also under the simulated backend, where Start
  // leaves them out.
  int WatchUsb() override {
    {
      std::lock_guard<std::mutex> lock(qMu_);
      if (!accepting_) return -ESHUTDOWN;
    }
    return OpenUsb();
  }
  bool WatchesDevTree() const override { return inotify_.valid() || devtreeSim_; }

 private:
  static void OnXIoError(::Display*, void* self) {
    // Instead of Xlib's exit(): the loop carries on without X.
    static_cast<Loop*>(self)->xLost_ = true;
  }

  // Uses the display of the options, else $DISPLAY. A missing extension turns off only its own
  // events and marks that with a base of -1.
  void OpenX() {
    std::string name = opt_.display;
    if (name.empty()) {
      const char* env = std::getenv("DISPLAY");
      name = env ? env : "";
    }
    if (name.empty()) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"no X display: display and lock-key changes are off");
      return;
    }
    XDisplayPtr dpy(OpenXDisplay(name.c_str()));
    if (!dpy) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot open display %S: display and lock-key changes are off", name.c_str());
      return;
    }
    XSetIOErrorExitHandler(dpy.get(), &Loop::OnXIoError, this);
    int errBase = 0;
    if (XRRQueryExtension(dpy.get(), &randrBase_, &errBase)) {
      SelectRandrChanges(dpy.get());
    } else {
      randrBase_ = -1;
      DBGOUT(DBG_GENERAL, DBG_WARN, L"no RandR on %S: display changes are off", name.c_str());
    }
    int opcode = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy.get(), &opcode, &xkbBase_, &errBase, &major, &minor) &&
        XkbSelectEvents(dpy.get(), XkbUseCoreKbd, XkbIndicatorStateNotifyMask, XkbIndicatorStateNotifyMask)) {
      // Starting value, so that the first indicator event reports only what changed since.
      ReadLockKeysX(dpy.get(), &lockBits_);
    } else {
      xkbBase_ = -1;
      DBGOUT(DBG_GENERAL, DBG_WARN, L"no XKB on %S: lock-key changes are off", name.c_str());
    }
    // Makes the server process the event selections before Start returns; False keeps events that
    // have already come in.
    XSync(dpy.get(), False);
    dpy_ = std::move(dpy);
    xOn_ = true;
    DBGOUT(DBG_GENERAL, DBG_INFO, L"message loop watches %S", name.c_str());
  }

  int OpenUsb() {
    // Makes the check and the subscription one step, so that two calls at once cannot subscribe
    // twice.
    std::lock_guard<std::mutex> lock(usbMu_);
    if (usbToken_ != 0) return 0;
    uint64_t token = 0;
    int rc = usb::Subscribe(
        [this](const usb::UsbEvent& ev) {
          // Actions other than Add and Remove become the general "device nodes changed". Going
          // through Post keeps the procedure on the loop thread.
          uintptr_t code = ev.action == usb::Action::Add      ? DBT_DEVICEARRIVAL
                           : ev.action == usb::Action::Remove ? DBT_DEVICEREMOVECOMPLETE
                                                              : DBT_DEVNODES_CHANGED;
          Post(WM_DEVICECHANGE, code, 0);  // -ESHUTDOWN once closing: nothing to do
        },
        &token);
    if (rc != 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"USB device changes are off (%d)", rc);
      return rc;
    }
    usbToken_ = token;
    return 0;
  }

  void OpenDevTree() {
    if (ChooseBackend("DEVTREE") == Backend::Sim) {
      devtreeSim_ = true;
      // The sim is polled, not watched; this text is what the first poll compares with.
      devtreeText_ = DevTreeText();
      return;
    }
    std::string run = RuntimeDir();
    // An empty runtime folder stays empty here and does not turn into "/devtree" at the root.
    std::string dir = run.empty() ? run : run + "/devtree";
    // inotify can only watch a folder that exists, so it is made before the first node is written.
    if (dir.empty() || !MakeDirs(dir, 0700)) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"no device tree folder: device tree changes are off");
      return;
    }
    UniqueFd fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd.valid() || inotify_add_watch(fd.get(), dir.c_str(),
                                         IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE) < 0) {
      DBGOUT(DBG_GENERAL, DBG_WARN, L"cannot watch %S (errno %d): device tree changes are off", dir.c_str(), errno);
      return;
    }
    inotify_ = std::move(fd);
  }

  // One line per node, in the order listed, so a new order counts as a change too.
  static std::string DevTreeText() {
    std::vector<devtree::DevNode> nodes;
    devtree::List(&nodes);
    std::string text;
    for (const auto& n : nodes) text += devtree::Format(n) + "\n";
    return text;
  }

  void Wake() {
    uint64_t one = 1;
    // EAGAIN means the eventfd's counter is full: a wake is pending already.
    if (write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot wake the message loop, errno %d", errno);
    }
  }

  // An exception that left the thread's function would end the process, so it is logged and the
  // loop goes on. Call it without qMu_ held, as the procedure may post.
  void Deliver(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    try {
      proc_(msg, wParam, lParam);
    } catch (...) {
      DBGOUT(DBG_GENERAL, DBG_ERR, L"window procedure threw on message 0x%04x", msg);
    }
  }

  // Reads every event X has; display changes wait for the end of their burst.
  void DrainX(Clock::time_point now, Clock::duration quiet, Clock::duration cap) {
    // XPending also counts events that Xlib has already read from the socket; poll would not
    // report those, so the queue has to be emptied before the loop sleeps. Both flags are checked
    // per event because a delivery or an X call can set them.
    while (!xLost_ && !closing_ && XPending(dpy_.get()) > 0) {
      XEvent ev;
      XNextEvent(dpy_.get(), &ev);
      if (randrBase_ >= 0 && ev.type == randrBase_ + RRScreenChangeNotify) {
        // Updates the screen size that Xlib caches; without it WidthOfScreen and HeightOfScreen
        // would still give the old one.
        XRRUpdateConfiguration(&ev);
        display_.Note(now, quiet, cap);
      } else if (randrBase_ >= 0 && ev.type == randrBase_ + RRNotify) {
        display_.Note(now, quiet, cap);
      } else if (xkbBase_ >= 0 && ev.type == xkbBase_ &&
                 reinterpret_cast<XkbEvent*>(&ev)->any.xkb_type == XkbIndicatorStateNotify) {
        uint32_t bits = 0;
        ReadLockKeysX(dpy_.get(), &bits);
        // From 0x1 to 0x3 the changed bits are 0x2. An indicator other than the three leaves 0 and
        // sends no message.
        uint32_t changed = bits ^ lockBits_;
        lockBits_ = bits;
        if (changed != 0) {
          DBGOUT(DBG_HID, DBG_VERB, L"lock indicators 0x%x (changed 0x%x)", bits, changed);
          Deliver(WM_INPUT, changed, static_cast<intptr_t>(bits));
        }
      }
    }
  }

  void DrainDevTree(Clock::time_point now, Clock::duration quiet, Clock::duration cap) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(inotify_.get(), buf, sizeof buf);
      // The descriptor is non-blocking: an error such as EAGAIN ends the draining.
      if (n <= 0) break;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        // The kernel pads the name with NULs up to len, so the length is measured.
        std::string name = e->len ? std::string(e->name, strnlen(e->name, e->len)) : std::string();
        // Only finished node files: writers go through a temporary file and a rename.
        static constexpr const char kSuffix[] = ".node";
        constexpr size_t kLen = sizeof kSuffix - 1;
        bool node = name.size() > kLen && name.compare(name.size() - kLen, kLen, kSuffix) == 0;
        // A file just created is not finished yet; its close or rename brings another event.
        if (node && (e->mask & IN_CREATE) == 0) {
          devtree_.Note(now, quiet, cap);
        }
        // The kernel has dropped events, so the tree may have changed without a name to show for
        // it.
        if (e->mask & IN_Q_OVERFLOW) devtree_.Note(now, quiet, cap);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  void Run() {
    pthread_setname_np(pthread_self(), "MsgLoop");
    // At least 1 ms. A burstMs of 200 gives a pause of 200 ms and a latest delivery after 2 s.
    const auto quiet = std::chrono::milliseconds(std::max(opt_.burstMs, 1));
    const auto cap = quiet * 10;
    const auto simPoll = std::chrono::milliseconds(100);
    auto nextSimPoll = Clock::now() + simPoll;
    while (!closing_) {
      auto now = Clock::now();
      if (xOn_ && !xLost_) DrainX(now, quiet, cap);
      // The loss may come from DrainX just now or from the last poll. Clearing the burst matters:
      // its delivery would use the dead connection, and its deadline would keep ending the poll.
      if (xOn_ && xLost_) {
        DBGOUT(DBG_GENERAL, DBG_ERR, L"X connection lost: display and lock-key changes are off");
        xOn_ = false;
        display_.Clear();
      }
      if (inotify_.valid()) DrainDevTree(now, quiet, cap);
      if (devtreeSim_ && now >= nextSimPoll) {
        nextSimPoll = now + simPoll;
        std::string text = DevTreeText();
        if (text != devtreeText_) {
          devtreeText_ = std::move(text);
          devtree_.Note(now, quiet, cap);
        }
      }
      // Posted messages, one at a time so that a close overtakes the rest.
      for (;;) {
        if (closing_) break;
        Msg m;
        {
          // Released before Deliver, so the procedure can post without a deadlock.
          std::lock_guard<std::mutex> lock(qMu_);
          if (queue_.empty()) break;
          m = queue_.front();
          queue_.pop_front();
        }
        Deliver(m.msg, m.wParam, m.lParam);
      }
      // Deliveries may have taken long, so a burst can have come due meanwhile.
      now = Clock::now();
      if (!closing_ && display_.Ready(now)) {
        display_.Clear();
        ::Screen* s = DefaultScreenOfDisplay(dpy_.get());
        uintptr_t depth = static_cast<uintptr_t>(DefaultDepthOfScreen(s));
        // Width in the low 16 bits, height in the next 16: 1920x1080 gives 0x04380780.
        intptr_t size = (WidthOfScreen(s) & 0xFFFF) | ((HeightOfScreen(s) & 0xFFFF) << 16);
        DBGOUT(DBG_DISP, DBG_TRACE, L"display changed: %dx%d", WidthOfScreen(s), HeightOfScreen(s));
        Deliver(WM_DISPLAYCHANGE, depth, size);
      }
      if (!closing_ && devtree_.Ready(now)) {
        devtree_.Clear();
        Deliver(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
      }
      if (closing_) break;

      pollfd fds[3];
      nfds_t nfds = 0;
      fds[nfds++] = {wake_.get(), POLLIN, 0};
      // The slot of X depends on whether it is on; -1 means that it is not polled.
      int xIndex = -1;
      if (xOn_) {
        xIndex = static_cast<int>(nfds);
        fds[nfds++] = {ConnectionNumber(dpy_.get()), POLLIN, 0};
      }
      if (inotify_.valid()) {
        fds[nfds++] = {inotify_.get(), POLLIN, 0};
      }
      std::optional<Clock::time_point> until;
      auto earliest = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!until || *t < *until)) until = t;
      };
      earliest(display_.due);
      earliest(devtree_.due);
      if (devtreeSim_) earliest(nextSimPoll);
      {
        std::lock_guard<std::mutex> lock(qMu_);
        // Something was posted since the queue was drained: now is already past, so the timeout
        // becomes 0.
        if (!queue_.empty()) until = now;
      }
      // Without a deadline the poll sleeps until a descriptor wakes it.
      int timeout = -1;
      if (until) {
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline. A past deadline is clamped to 0, and one further off than a minute is
        // worked out again after waking.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      int n = poll(fds, nfds, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        DBGOUT(DBG_GENERAL, DBG_ERR, L"poll failed, errno %d; the message loop ends", errno);
        break;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        // One read takes the whole count, so several posts may share a wake; that is why the queue
        // is emptied in each round.
        while (read(wake_.get(), &v, sizeof v) > 0) {
        }
      }
      // With POLLIN also set there is still data, and DrainX reads that first.
      if (xIndex >= 0 && (fds[xIndex].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[xIndex].revents & POLLIN)) {
        xLost_ = true;
      }
    }
    size_t dropped;
    {
      std::lock_guard<std::mutex> lock(qMu_);
      // Needed when a failed poll ended the loop, as Close has not been called then.
      accepting_ = false;
      dropped = queue_.size();
      queue_.clear();
    }
    if (dropped) DBGOUT(DBG_GENERAL, DBG_INFO, L"message loop closing: %u queued messages dropped", static_cast<unsigned>(dropped));
    Deliver(WM_CLOSE, 0, 0);
    Deliver(WM_DESTROY, 0, 0);
    dpy_.reset();
    running_ = false;
    {
      // Set under the mutex so that Wait cannot miss it between its check and its sleep.
      std::lock_guard<std::mutex> lock(endMu_);
      ended_ = true;
    }
    endCv_.notify_all();
  }

  const Options opt_;
  std::mutex lifeMu_;  // Start, Wait
  bool started_ = false;
  WndProc proc_;
  UniqueFd wake_;

  // Loop thread only, after Start.
  XDisplayPtr dpy_;
  // First event code of the extension, or -1 when its events are off.
  int randrBase_ = -1;
  int xkbBase_ = -1;
  uint32_t lockBits_ = 0;
  Burst display_, devtree_;
  UniqueFd inotify_;
  bool devtreeSim_ = false;
  std::string devtreeText_;

  std::atomic<bool> xOn_{false};
  std::atomic<bool> xLost_{false};
  std::mutex usbMu_;  // OpenUsb only; leaf apart from platform/usb's own lock
  // 0 means no subscription; atomic because WatchesUsb reads it without usbMu_.
  std::atomic<uint64_t> usbToken_{0};

  std::mutex qMu_;  // leaf
  std::deque<Msg> queue_;
  // Guarded by qMu_. It governs what Post takes, while closing_ tells the loop to stop.
  bool accepting_ = false;
  std::atomic<bool> closing_{false};

  std::atomic<bool> running_{false};
  std::mutex endMu_;
  std::condition_variable endCv_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<MessageLoop> CreateMessageLoop(const Options& options) { return std::make_unique<Loop>(options); }

}  // namespace zelnor::platform::msgloop
