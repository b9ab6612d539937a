/*
 * Serves a named device whose requests carry keyboard, mouse and touch reports, keeps the accepted
 * ones in a bounded ring for reading back, and replays them as X input when a display could be
 * opened. BusHost::Start builds a Host and calls Serve, which creates the device and publishes its
 * nodes. From then on work arrives through OnOpened, OnRequest and OnClosed, which take mu_;
 * Dispatch sends a request on to its handler. An open handle has its own set of held keys and
 * buttons, while counts shared by the handles decide when X sees a press or a release.
 */
#include "nxvdrbus_host.h"

#include <dbgout/dbgout.h>
#include <nxvdrbus/nxvdrbus.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "devio/devio.h"
#include "devtree/devtree.h"
#include "hidbus/hidbus.h"
#include "nxvdrbus_keymap.h"
#include "nxvdrbus_x11.h"

namespace nxvdrbus {
namespace {

namespace devio = zelnor::platform::devio;
namespace devtree = zelnor::platform::devtree;
namespace hidbus = zelnor::platform::hidbus;

// Monotonic time, so the distance between two records stays right when the wall clock is set. 2 s
// and 5 ns give 2000000005.
uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Who holds a button: each pointing device of a handle has its own.
enum Source { kApMouse, kRpMouse, kTouch, kSources };

// What one open handle holds down. It is kept per handle so that closing one lets go of its own
// keys and buttons and no others.
struct Connection {
  std::set<uint16_t> keys;  // X keycodes
  // One set per Source: a finger that lifts must not release button 1 while the same handle's
  // mouse still holds it.
  std::set<unsigned> buttons[kSources];
};

// One accepted Set request as it came: bytes is the request's input unchanged, record kind
// included.
struct Record {
  uint64_t sequence;
  uint64_t timeNs;
  uint32_t code;
  std::vector<uint8_t> bytes;
};

// Report bit 0 becomes X button 1 (left) and bit 1 becomes X button 3 (right), since X numbers the
// middle button 2. Bits 3 give {1, 3}; higher bits are ignored.
std::set<unsigned> ButtonsOf(uint8_t bits) {
  std::set<unsigned> b;
  if (bits & 1) b.insert(1);
  if (bits & 2) b.insert(3);
  return b;
}

class Host final : public BusHost {
 public:
  // At least 1, because Take drops the oldest record when the ring is at capacity, and with 0 it
  // would pop an empty deque.
  explicit Host(const HostOptions& o) : capacity_(std::max<size_t>(o.capacity, 1)) {
    if (!o.useX) {
      DBGOUT(DBG_HID, DBG_WARN, L"X input is off: reports are recorded only");
      return;
    }
    std::string why;
    x_ = XInput::Open(o.display, &why);
    // A display that cannot be opened is no failure: x_ stays null, and the handlers test it
    // before they inject.
    if (!x_) {
      DBGOUT(DBG_HID, DBG_WARN, L"no X input (%S): reports are recorded only", why.c_str());
      return;
    }
    // Keys go to evdev keycodes; on another keycode set only the main block lands right.
    const std::string keycodes = x_->KeycodesName();
    // rfind from position 0 is a prefix test, so a name such as "evdev+aliases(qwerty)" passes.
    if (keycodes.rfind("evdev", 0) != 0)
      DBGOUT(DBG_HID, DBG_WARN, L"the X keycodes are \"%S\", not evdev: keys outside the main block may land elsewhere",
             keycodes.c_str());
  }

  // Stopping here ends the device while the members its callbacks use still exist.
  ~Host() override { Stop(); }

  // Creates the device before publishing the nodes that name it, so whoever finds a node finds the
  // device already there. A device that cannot be created makes this false; a node that cannot be
  // published is logged and the rest go on.
  bool Serve() {
    devio::ConnectionEvents ev;
    ev.opened = [this](uint64_t c) { return OnOpened(c); };
    ev.closed = [this](uint64_t c) { OnClosed(c); };
    dev_ = devio::CreateDeviceHost(NXVDRBUS_DEVICE_NAME,
                                   [this](const devio::Request& rq, devio::Reply* rp) { OnRequest(rq, rp); },
                                   std::move(ev));
    if (!dev_) {
      DBGOUT(DBG_HID, DBG_ERR, L"cannot serve %S: error %u", NXVDRBUS_DEVICE_NAME, devio::LastError());
      return false;
    }
    devtree::DevNode node;
    node.instanceId = hidbus::kTouchInstanceId;
    node.status = devtree::kDnRunning;
    node.properties["InterfacePath"] = hidbus::kTouchInterfacePath;
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%llx", static_cast<unsigned long long>(hidbus::kTouchRawInputHandle));
    node.properties["RawInputHandle"] = handle;
    // The bus's own interface (the standalone server opens the bus by it) and the absolute
    // mouse's filter device beside the touch collection.
    devtree::DevNode bus;
    bus.instanceId = hidbus::kBusInstanceId;
    bus.status = devtree::kDnRunning;
    bus.properties["InterfaceClass"] = hidbus::kBusInterfaceClass;
    bus.properties["InterfacePath"] = NXVDRBUS_DEVICE_NAME;
    devtree::DevNode mouse;
    mouse.instanceId = hidbus::kApMouseInstanceId;
    mouse.status = devtree::kDnRunning;
    mouse.properties["ClassGuid"] = hidbus::kMouseClass;
    mouse.properties["DeviceDesc"] = hidbus::kApMouseDescription;
    for (const devtree::DevNode* n : {&node, &bus, &mouse}) {
      if (int r = devtree::Publish(*n); r != 0)
        DBGOUT(DBG_HID, DBG_ERR, L"cannot publish %S: %d", n->instanceId.c_str(), r);
    }
    // Set even when a Publish failed, so that Stop asks for the removal of the three ids in either
    // case.
    published_ = true;
    DBGOUT(DBG_HID, DBG_INFO, L"serving %S (%S)", NXVDRBUS_DEVICE_NAME, x_ ? "X input" : "recording only");
    return true;
  }

  // Can be called again: a second call finds dev_ null and published_ false and does nothing,
  // which the destructor relies on after an explicit Stop.
  void Stop() override {
    // Not under mu_: stopping closes the open handles, whose events take it.
    if (dev_) {
      dev_->Stop();
      dev_.reset();
    }
    if (published_) {
      published_ = false;
      for (const char* id : {hidbus::kTouchInstanceId, hidbus::kBusInstanceId, hidbus::kApMouseInstanceId})
        devtree::Remove(id);
    }
  }

  // Needs no lock: x_ is set in the constructor and not changed after it.
  bool Injecting() const override { return x_ != nullptr; }

 private:
  uint32_t OnOpened(uint64_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    // The lookup itself makes the empty entry; Dispatch refuses a connection that has none.
    conns_[c];
    return devio::kErrorSuccess;
  }

  // A handle may close with keys or buttons down. Empty wanted sets let go of them, and the shared
  // counts keep down what another handle still holds. The entry is erased last because conn refers
  // into it.
  void OnClosed(uint64_t c) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    Connection& conn = it->second;
    SetKeys(conn, {});
    for (int s = 0; s < kSources; ++s) SetButtons(conn, static_cast<Source>(s), {});
    if (x_) x_->Sync();
    conns_.erase(it);
  }

  // mu_ is held for the whole request, so reports from two handles cannot mix their X events. An
  // exception becomes a general failure with the output cleared, so no half-built reply goes out.
  void OnRequest(const devio::Request& rq, devio::Reply* rp) {
    try {
      std::lock_guard<std::mutex> lock(mu_);
      rp->status = Dispatch(rq, rp);
    } catch (const std::exception& e) {
      DBGOUT(DBG_HID, DBG_ERR, L"code 0x%x: %S", rq.code, e.what());
      rp->status = devio::kErrorGenFailure;
      rp->out.clear();
    }
  }

  // Checks a Set request's record (its size and kind) and records it.
  template <typename T>
  bool Take(const devio::Request& rq, uint32_t kind, T* rec) {
    // The size must match exactly before the copy, as the bytes go straight into a T.
    if (rq.in.size() != sizeof(T)) {
      DBGOUT(DBG_HID, DBG_ERR, L"code 0x%x: %zu bytes, want %zu", rq.code, rq.in.size(), sizeof(T));
      return false;
    }
    std::memcpy(rec, rq.in.data(), sizeof(T));
    // The kind is read from the record's first four bytes. A kind of 0 from the caller skips the
    // check. Both checks come before the ring is touched, so a refused report uses up no sequence
    // number.
    uint32_t k = 0;
    std::memcpy(&k, rec, sizeof k);
    if (kind != 0 && k != kind) {
      DBGOUT(DBG_HID, DBG_ERR, L"code 0x%x: report kind %u, want %u", rq.code, k, kind);
      return false;
    }
    // The oldest record makes room while nextSeq_ runs on: with a capacity of 3, four accepted
    // reports leave sequences 2, 3 and 4.
    if (ring_.size() == capacity_) ring_.pop_front();
    ring_.push_back(Record{nextSeq_++, NowNs(), rq.code, rq.in});
    return true;
  }

  // Runs with mu_ held by OnRequest. Take records a report before its handler acts on it, so it
  // can be read back even when there is no X input or a touch binding is then refused.
  uint32_t Dispatch(const devio::Request& rq, devio::Reply* rp) {
    auto it = conns_.find(rq.connection);
    if (it == conns_.end()) return devio::kErrorInvalidHandle;
    Connection& conn = it->second;
    switch (rq.code) {
      case NXVDRBUS_IOCTL_SET_KEYBOARD: {
        NXVDRBUS_KEYBOARD_DATA r;
        if (!Take(rq, NXVDRBUS_KIND_KEYBOARD, &r)) return devio::kErrorInvalidParameter;
        OnKeyboard(conn, r);
        return devio::kErrorSuccess;
      }
      case NXVDRBUS_IOCTL_SET_APMOUSE: {
        NXVDRBUS_APMOUSE_DATA r;
        if (!Take(rq, NXVDRBUS_KIND_APMOUSE, &r)) return devio::kErrorInvalidParameter;
        OnApMouse(conn, r);
        return devio::kErrorSuccess;
      }
      case NXVDRBUS_IOCTL_SET_RPMOUSE: {
        NXVDRBUS_RPMOUSE_DATA r;
        if (!Take(rq, NXVDRBUS_KIND_RPMOUSE, &r)) return devio::kErrorInvalidParameter;
        OnRpMouse(conn, r);
        return devio::kErrorSuccess;
      }
      case NXVDRBUS_IOCTL_SET_TOUCH: {
        NXVDRBUS_TOUCH_DATA r;
        if (!Take(rq, NXVDRBUS_KIND_TOUCH, &r)) return devio::kErrorInvalidParameter;
        OnTouch(conn, r);
        return devio::kErrorSuccess;
      }
      case NXVDRBUS_IOCTL_SET_TOUCH_DEVICE: {
        // The record has no kind of its own.
        auto r = std::make_unique<NXVDRBUS_TOUCH_DEVICE>();
        if (!Take(rq, 0, r.get())) return devio::kErrorInvalidParameter;
        return OnTouchDevice(*r);
      }
      case NXVDRBUS_IOCTL_READ_REPORTS:
        return ReadReports(rq, rp);
      case NXVDRBUS_IOCTL_GET_STATUS:
        return GetStatus(rp);
      default:
        DBGOUT(DBG_HID, DBG_ERR, L"unknown code 0x%x", rq.code);
        return devio::kErrorInvalidFunction;
    }
  }

  // A report states the keys now held, not a change. The wanted set is built from it in X keycodes
  // and SetKeys works out the difference: A followed by A and B presses just B.
  void OnKeyboard(Connection& conn, const NXVDRBUS_KEYBOARD_DATA& r) {
    // Error roll-over: too many keys for the report; the held set stays as it was.
    for (uint8_t u : r.Keys)
      if (u == 1) return;
    std::set<uint16_t> want;
    for (unsigned bit = 0; bit < 4; ++bit)
      if (r.Modifiers & (1u << bit)) want.insert(ModifierToEvdev(bit) + kXKeycodeOffset);
    for (uint8_t u : r.Keys) {
      if (u == 0) continue;
      const uint16_t code = UsageToEvdev(u);
      if (code == 0) {
        DBGOUT(DBG_HID, DBG_TRACE, L"usage 0x%02x has no key", u);
        continue;
      }
      want.insert(code + kXKeycodeOffset);
    }
    SetKeys(conn, want);
    if (x_) x_->Sync();
  }

  // The pointer moves before the buttons change, so a click lands at the report's position. When
  // the desktop box cannot be had, the pointer stays put and the buttons still apply.
  void OnApMouse(Connection& conn, const NXVDRBUS_APMOUSE_DATA& r) {
    if (x_) {
      Rect box;
      if (x_->DesktopBox(&box)) x_->MoveTo(AxisToPixel(r.X, box.x, box.width), AxisToPixel(r.Y, box.y, box.height));
    }
    SetButtons(conn, kApMouse, ButtonsOf(r.Buttons));
    if (x_) x_->Sync();
  }

  void OnRpMouse(Connection& conn, const NXVDRBUS_RPMOUSE_DATA& r) {
    if (x_ && (r.Dx || r.Dy)) x_->MoveBy(r.Dx, r.Dy);
    SetButtons(conn, kRpMouse, ButtonsOf(r.Buttons));
    if (x_ && r.Wheel) {
      // X has the wheel as buttons 4 (up) and 5 (down), one press and release per step: a Wheel of
      // -3 clicks button 5 three times. These clicks end at once, so they bypass SetButtons and
      // its counts.
      const unsigned button = r.Wheel > 0 ? 4 : 5;
      const int clicks = r.Wheel > 0 ? r.Wheel : -static_cast<int>(r.Wheel);
      for (int i = 0; i < clicks; ++i) {
        x_->Button(button, true);
        x_->Button(button, false);
      }
    }
    if (x_) x_->Sync();
  }

  // Plays the first contact as a pointer with button 1 held. While the finger stays down, later
  // reports just move the pointer, since SetButtons finds the button already held.
  void OnTouch(Connection& conn, const NXVDRBUS_TOUCH_DATA& r) {
    if (!x_) return;
    if (touchOutput_.empty()) {
      if (!warnedUnbound_) DBGOUT(DBG_HID, DBG_WARN, L"touch before any monitor was bound: recorded only");
      warnedUnbound_ = true;
      return;
    }
    const NXVDRBUS_TOUCH_CONTACT& c = r.Contact[0];
    // A contact whose flags and coordinates are all zero counts as lifted even with a ContactCount
    // of 1; one at (0, 0) with a pass flag set is still present.
    const bool present = r.ContactCount >= 1 && (c.Pass0 || c.Pass1 || c.X || c.Y);
    if (present) {
      Rect area;
      if (!x_->OutputArea(touchOutput_, &area)) {
        DBGOUT(DBG_HID, DBG_WARN, L"touch monitor %S is gone: touch recorded only", touchOutput_.c_str());
        // Without this, a finger that was down when the monitor went would leave button 1 pressed.
        SetButtons(conn, kTouch, {});
        x_->Sync();
        return;
      }
      x_->MoveTo(AxisToPixel(c.X, area.x, area.width), AxisToPixel(c.Y, area.y, area.height));
      SetButtons(conn, kTouch, {1});
    } else {
      SetButtons(conn, kTouch, {});
    }
    x_->Sync();
  }

  // The binding is shared by the handles and outlives the one that made it. A refused record
  // leaves the earlier binding in place. Without X there is no check that the output is active.
  uint32_t OnTouchDevice(const NXVDRBUS_TOUCH_DEVICE& r) {
    const std::string output = hidbus::OutputFromMonitorInterfacePath(hidbus::FieldText(r.MonitorInterface));
    if (output.empty()) {
      DBGOUT(DBG_HID, DBG_ERR, L"the touch-device record names no monitor of ours");
      return devio::kErrorFileNotFound;
    }
    Rect area;
    if (x_ && !x_->OutputArea(output, &area)) {
      DBGOUT(DBG_HID, DBG_ERR, L"output %S is not active: touch not bound", output.c_str());
      return devio::kErrorFileNotFound;
    }
    touchOutput_ = output;
    DBGOUT(DBG_HID, DBG_INFO, L"touch bound to %S", output.c_str());
    return devio::kErrorSuccess;
  }

  // The input is the first sequence wanted, and the reply holds whole records from there on,
  // header then bytes. A reader goes on with the last sequence plus one. A start older than the
  // ring begins at the oldest record kept; one past the end succeeds with no output.
  uint32_t ReadReports(const devio::Request& rq, devio::Reply* rp) {
    uint64_t from = 0;
    if (rq.in.size() != sizeof from) return devio::kErrorInvalidParameter;
    std::memcpy(&from, rq.in.data(), sizeof from);
    const size_t room = std::min<size_t>(rq.outLen, devio::kMaxTransfer);
    for (const Record& rec : ring_) {
      if (rec.sequence < from) continue;
      const size_t need = sizeof(NXVDRBUS_RECORD_HEADER) + rec.bytes.size();
      if (rp->out.size() + need > room) {
        // An error just when not even the first record fits, since an empty success would read as
        // no more records. If two records need 40 bytes each and there is room for 70, the first
        // is returned.
        if (rp->out.empty()) return devio::kErrorInsufficientBuffer;
        break;
      }
      NXVDRBUS_RECORD_HEADER h{rec.sequence, rec.timeNs, rec.code, static_cast<uint32_t>(rec.bytes.size())};
      const auto* hp = reinterpret_cast<const uint8_t*>(&h);
      rp->out.insert(rp->out.end(), hp, hp + sizeof h);
      rp->out.insert(rp->out.end(), rec.bytes.begin(), rec.bytes.end());
    }
    return devio::kErrorSuccess;
  }

  uint32_t GetStatus(devio::Reply* rp) {
    NXVDRBUS_STATUS s{};
    s.Injecting = x_ ? 1 : 0;
    s.OpenHandles = static_cast<uint32_t>(conns_.size());
    s.NextSequence = nextSeq_;
    // With an empty ring, oldest and next are equal, which tells a reader there is nothing to
    // fetch.
    s.OldestSequence = ring_.empty() ? nextSeq_ : ring_.front().sequence;
    s.TouchBound = touchOutput_.empty() ? 0 : 1;
    // Released buttons stay in the map with a count of 0, hence the test. Button 3 sets bit 2
    // (value 4); the range check keeps the shift within 32 bits.
    for (const auto& [button, count] : buttonCount_)
      if (count > 0 && button >= 1 && button <= 32) s.HeldButtons |= 1u << (button - 1);
    const auto* p = reinterpret_cast<const uint8_t*>(&s);
    rp->out.assign(p, p + sizeof s);
    return devio::kErrorSuccess;
  }

  // Brings a handle's keys to `want`: keys first up, then modifiers; modifiers first down, then
  // keys, so a shifted key is typed shifted and nothing is left shifted after it.
  void SetKeys(Connection& conn, const std::set<uint16_t>& want) {
    std::vector<uint16_t> up, down;
    for (uint16_t k : conn.keys)
      if (!want.count(k)) up.push_back(k);
    for (uint16_t k : want)
      if (!conn.keys.count(k)) down.push_back(k);
    // Orders plain keys before modifiers; the downward sort swaps the arguments for the reverse.
    // Letting go of Shift and A sends A up, then Shift up.
    auto modLast = [](uint16_t a, uint16_t b) {
      return !IsModifierEvdev(a - kXKeycodeOffset) && IsModifierEvdev(b - kXKeycodeOffset);
    };
    std::stable_sort(up.begin(), up.end(), modLast);
    std::stable_sort(down.begin(), down.end(), [&](uint16_t a, uint16_t b) { return modLast(b, a); });
    for (uint16_t k : up) {
      // X hears of the release when the last holder lets go: with two handles on one key, the
      // first release takes the count from 2 to 1 and sends nothing.
      if (--keyCount_[k] == 0 && x_) x_->Key(k, false);
      conn.keys.erase(k);
    }
    for (uint16_t k : down) {
      // The key is counted and held even if X refuses it, so the later release finds a matching
      // count.
      if (++keyCount_[k] == 1 && x_ && !x_->Key(k, true))
        DBGOUT(DBG_HID, DBG_TRACE, L"keycode %u is outside the server's range", k);
      conn.keys.insert(k);
    }
  }

  // Works like SetKeys but per source: if mouse and touch both hold button 1, its count is 2 and X
  // sees one press, then one release after both have let go. Releases go out before presses.
  void SetButtons(Connection& conn, Source src, const std::set<unsigned>& want) {
    std::set<unsigned>& held = conn.buttons[src];
    for (auto it = held.begin(); it != held.end();) {
      if (want.count(*it)) {
        ++it;
        continue;
      }
      if (--buttonCount_[*it] == 0 && x_) x_->Button(*it, false);
      it = held.erase(it);
    }
    for (unsigned b : want) {
      if (held.count(b)) continue;
      if (++buttonCount_[b] == 1 && x_) x_->Button(b, true);
      held.insert(b);
    }
  }

  const size_t capacity_;
  std::unique_ptr<XInput> x_;  // null: recording only
  std::unique_ptr<devio::DeviceHost> dev_;
  bool published_ = false;

  std::mutex mu_;  // guards everything below and the use of x_ by the handler; a leaf
  std::map<uint64_t, Connection> conns_;
  std::map<uint16_t, int> keyCount_;     // X keycode -> handles holding it
  std::map<unsigned, int> buttonCount_;  // X button -> holders
  // Oldest first, with consecutive sequence numbers.
  std::deque<Record> ring_;
  // Starts at 1, so reading from 0 or 1 asks for everything still kept.
  uint64_t nextSeq_ = 1;
  std::string touchOutput_;  // RandR output of the last binding; empty: unbound
  bool warnedUnbound_ = false;
};

}  // namespace

// Null when the device cannot be served or something throws; the Host is then destroyed, which
// runs Stop. A missing X display still gives a host, one that records.
std::unique_ptr<BusHost> BusHost::Start(const HostOptions& options) {
  try {
    auto host = std::make_unique<Host>(options);
    if (!host->Serve()) return nullptr;
    return host;
  } catch (const std::exception& e) {
    DBGOUT(DBG_HID, DBG_ERR, L"%S", e.what());
    return nullptr;
  }
}

}  // namespace nxvdrbus
