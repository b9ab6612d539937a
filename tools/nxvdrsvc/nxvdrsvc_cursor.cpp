/*
 * Answers cursor requests over a shared 16-byte mapping and a pair of named events. Start creates
 * the objects and launches a thread running Run, which takes each request, picks its source,
 * writes the mapping and sets the end event. The setters only change state under mutex_, and the
 * thread copies that state once per request, so a change applies from the next request it takes.
 */
#include "nxvdrsvc_cursor.h"

#include <X11/Xlib.h>
#include <dbgout/dbgout.h>

#include <cstring>

#include "nxvdrsvc_exchange.h"

namespace nxvdrsvc {
namespace {

namespace plat = zelnor::platform;

void PutU32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// Negative coordinates go out as two's complement: x = -2 becomes FE FF FF FF.
void EncodeCursorAnswer(const CursorAnswer& answer, uint8_t out[kCursorMapBytes]) {
  PutU32(out, static_cast<uint32_t>(answer.x));
  PutU32(out + 4, static_cast<uint32_t>(answer.y));
  PutU32(out + 8, answer.flags);
  PutU32(out + 12, answer.handle);
}

int SecureCursor::Start() {
  auto objects = plat::CreatePosixSharedObjects();
  uint32_t err = 0;
  map_ = objects->CreateMapping(kCursorMapName, kCursorMapBytes, &err);
  if (map_) view_ = map_->Map(kCursorMapBytes, &err);
  if (view_) start_ = objects->CreateEvent(kCursorStartName, &err);
  if (start_) end_ = objects->CreateEvent(kCursorEndName, &err);
  // Each object is created only if the one before it succeeded, so a null end_ covers a failure at
  // any step.
  if (!end_) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"cannot create the cursor objects, lastError: 0x%08x", err);
    Stop();
    return -1;
  }
  exchange::Launch(mutex_, stop_, thread_, [this] { Run(); });
  return 0;
}

void SecureCursor::Stop() {
  // The thread uses the events and the view, so it is halted before they are reset. A null start_
  // means no thread was launched, which lets Stop run twice.
  if (start_) exchange::Halt(mutex_, stop_, thread_, *start_);
  end_.reset();
  start_.reset();
  view_.reset();
  map_.reset();
}

void SecureCursor::SetScripted(const CursorAnswer& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_ = answer;
  hang_ = false;
}

void SecureCursor::Hang() {
  std::lock_guard<std::mutex> lock(mutex_);
  hang_ = true;
}

void SecureCursor::FromPointer() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_.reset();
  hang_ = false;
}

SecureCursor::Counts SecureCursor::GetCounts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void SecureCursor::Run() {
  exchange::Serve("SvcCursor", "cursor", *start_, [this] {
    bool hang;
    std::optional<CursorAnswer> scripted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      // A request taken while hanging counts here but as neither answered nor refused.
      ++counts_.requests;
      hang = hang_;
      scripted = scripted_;
    }
    if (hang) {
      DBGOUT(DBG_GENERAL, DBG_TRACE, L"not answering the cursor request");
      return true;
    }
    CursorAnswer answer;
    bool ok = true;
    if (scripted) {
      answer = *scripted;
    } else {
      ok = ReadPointer(&answer);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the end event is set, so a requester woken by it already finds its answer
      // in the counts.
      ++(ok ? counts_.answered : counts_.refused);
    }
    if (!ok) return true;
    uint8_t bytes[kCursorMapBytes];
    EncodeCursorAnswer(answer, bytes);
    std::memcpy(view_->Data(), bytes, sizeof(bytes));
    end_->Set(nullptr);
    return true;
  });
  if (x_) {
    XCloseDisplay(x_);
    x_ = nullptr;
  }
}

bool SecureCursor::ReadPointer(CursorAnswer* out) {
  if (!x_) x_ = XOpenDisplay(nullptr);
  if (!x_) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"no X server; cursor request not answered");
    return false;
  }
  if (!display_) display_ = plat::CreateDisplayProvider();
  plat::DisplaySnapshot snap;
  if (!display_ || display_->Snapshot(&snap) != 0) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"no display layout; cursor request not answered");
    // Dropped so that the next request builds a new provider.
    display_.reset();
    return false;
  }
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rootX, &rootY, &winX, &winY, &mask)) {
    DBGOUT(DBG_GENERAL, DBG_WARN, L"the pointer is on another screen; cursor request not answered");
    return false;
  }
  // With the primary at root x 1920, a pointer at root x 2000 gives 80, and one at 1900 gives -20.
  out->x = rootX - snap.primaryRootX;
  out->y = rootY - snap.primaryRootY;
  out->flags = kCursorShowing;
  out->handle = kArrowCursorHandle;
  return true;
}

}  // namespace nxvdrsvc
