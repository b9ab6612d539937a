// The desktop duplication library: each output (\\.\DISPLAYn) gives its picture when something
// was drawn on it since the last picture, and a wait time-out when nothing was within a frame's
// wait. The outputs are the display service's adapters at their places on the X root.
//
// Threads: every display thread asks for its own output; an output's copies are serialised on
// the output's mutex, so different outputs never wait on each other. The output table's mutex is
// held only to look up or replace entries, never while a picture is taken, and never while the
// display service's mutex is taken.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "capture/damage_capture.h"
#include "dbgout/dbgout.h"
#include "display/display.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_global.h"

using zelnor::platform::CaptureRect;

namespace {

constexpr int32_t kHrFail = static_cast<int32_t>(0x80004005u);        // E_FAIL
constexpr int32_t kHrInvalidArg = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG
constexpr int32_t kHrNotFound = static_cast<int32_t>(0x887A0002u);    // DXGI_ERROR_NOT_FOUND
constexpr int32_t kHrAccessLost = static_cast<int32_t>(0x887A0026u);  // DXGI_ERROR_ACCESS_LOST
// Longest wait for something to be drawn: about one frame, so that a still screen does not slow
// the display thread's pacing.
constexpr std::chrono::milliseconds kFrameWait{16};
constexpr size_t kMaxDeviceNameChars = 512;

struct Output {
  explicit Output(CaptureRect r) : root(r) {}
  const CaptureRect root;  // the output on the X root
  std::mutex mutex;        // one copy at a time; guards capturer
  std::unique_ptr<zelnor::platform::DamageCapturer> capturer;
  // Set when the outputs were read again: the next call gives a picture whatever was drawn.
  std::atomic<bool> refresh{false};
};

struct Duplication {
  std::mutex mutex;  // guards outputs
  std::map<std::string, std::shared_ptr<Output>> outputs;
};

Duplication& Dup() {
  static Duplication* dup = new Duplication;  // display threads may outlive static destruction
  return *dup;
}

std::string NarrowName(const char16_t* name) {
  std::string out;
  for (size_t i = 0; i < kMaxDeviceNameChars && name[i] != u'\0'; ++i) out += name[i] < 0x80 ? char(name[i]) : '?';
  return out;
}

// Reads the outputs from the display service. An output whose place is unchanged keeps its
// capturer (and X connections); every output gives a picture on its next call.
int ReadOutputs() {
  zelnor::platform::DisplaySnapshot snapshot;
  int rc = -1;
  {
    std::lock_guard<RankedMutex> lock(Global.DisplayProviderMutex);
    if (Global.DisplayProvider) rc = Global.DisplayProvider->Snapshot(&snapshot);
  }
  if (rc != 0) {
    DBGOUT(DBG_DISP, DBG_ERR, L"the display outputs cannot be read, rc %d", rc);
    return -1;
  }
  std::map<std::string, std::shared_ptr<Output>> fresh;
  Duplication& dup = Dup();
  std::lock_guard<std::mutex> lock(dup.mutex);
  for (const auto& a : snapshot.adapters) {
    if ((a.stateFlags & zelnor::platform::kDisplayAttachedToDesktop) == 0 ||
        (a.stateFlags & zelnor::platform::kDisplayMirroringDriver) != 0) {
      continue;
    }
    const CaptureRect root{a.mode.x + snapshot.primaryRootX, a.mode.y + snapshot.primaryRootY, a.mode.width,
                           a.mode.height};
    auto it = dup.outputs.find(a.deviceName);
    if (it != dup.outputs.end() && it->second->root == root) {
      it->second->refresh = true;
      fresh.emplace(a.deviceName, it->second);
    } else {
      fresh.emplace(a.deviceName, std::make_shared<Output>(root));
    }
  }
  dup.outputs.swap(fresh);
  return 0;
}

std::shared_ptr<Output> FindOutput(const std::string& name) {
  Duplication& dup = Dup();
  std::lock_guard<std::mutex> lock(dup.mutex);
  auto it = dup.outputs.find(name);
  return it == dup.outputs.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

// Called before the display list exists: the outputs are read on first use.
int NXVDRDxgiInit() { return 0; }

int NXVDRDxgiDeInit() {
  Duplication& dup = Dup();
  std::map<std::string, std::shared_ptr<Output>> gone;
  {
    std::lock_guard<std::mutex> lock(dup.mutex);
    gone.swap(dup.outputs);
  }
  // An output still in a copy is closed when that copy lets go of it.
  return 0;
}

int32_t NXVDRDxgiGetOutputBits(uint8_t* dst, const int32_t* rect, const char16_t* deviceName) {
  if (dst == nullptr || rect == nullptr || deviceName == nullptr) {
    DBGOUT(DBG_DISP, DBG_ERR, L"null argument");
    return kHrInvalidArg;
  }
  const std::string name = NarrowName(deviceName);
  auto output = FindOutput(name);
  if (!output) {
    ReadOutputs();
    output = FindOutput(name);
  }
  if (!output) {
    DBGOUT(DBG_DISP, DBG_ERR, L"no output %S", name.c_str());
    return kHrNotFound;
  }
  const int32_t left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
  if (left < 0 || top < 0 || right <= left || bottom <= top || right > output->root.width ||
      bottom > output->root.height) {
    DBGOUT(DBG_DISP, DBG_ERR, L"rectangle %d,%d-%d,%d is not inside %S of %dx%d", left, top, right, bottom,
           name.c_str(), output->root.width, output->root.height);
    return kHrInvalidArg;
  }
  const CaptureRect part{output->root.x + left, output->root.y + top, right - left, bottom - top};

  std::lock_guard<std::mutex> lock(output->mutex);
  if (!output->capturer) {
    output->capturer = zelnor::platform::CreateDamageCapturer();
    if (!output->capturer) return kHrAccessLost;
  }
  if (output->refresh.exchange(false)) output->capturer->Invalidate();
  const int rc = output->capturer->CaptureIfChanged(part, dst, size_t(part.width) * part.height * 4, kFrameWait);
  switch (rc) {
    case 0:
      return 0;
    case zelnor::platform::kCaptureNoChange:
      return NXVDRDXGI_WAIT_TIMEOUT;
    case zelnor::platform::kCaptureRecreate:
      output->capturer.reset();
      return kHrAccessLost;
    case zelnor::platform::kCaptureOutsideRoot:
      // The layout changed under the output: the caller reads the outputs again.
      return kHrAccessLost;
    default:
      return kHrFail;
  }
}

int NXVDRDxgiUpdateDisplayOutputs(int32_t flag) {
  DBGOUT(DBG_DISP, DBG_TRACE, L"flag %d", flag);
  return ReadOutputs();
}

}  // extern "C"

int32_t ZelnorCore_DxgiWaitForOutputChange(const int32_t* rect, const char16_t* deviceName,
                                           std::chrono::milliseconds wait, int wakeFd) {
  // Anything the wait cannot look at is left to the next picture, which reports it.
  if (rect == nullptr || deviceName == nullptr) return 0;
  auto output = FindOutput(NarrowName(deviceName));
  if (!output || output->refresh.load()) return 0;
  const int32_t left = rect[0], top = rect[1], right = rect[2], bottom = rect[3];
  if (left < 0 || top < 0 || right <= left || bottom <= top || right > output->root.width ||
      bottom > output->root.height) {
    return 0;
  }
  const CaptureRect part{output->root.x + left, output->root.y + top, right - left, bottom - top};
  std::lock_guard<std::mutex> lock(output->mutex);
  if (!output->capturer) return 0;
  return output->capturer->WaitForChange(part, wait, wakeFd) == zelnor::platform::kCaptureNoChange
             ? NXVDRDXGI_WAIT_TIMEOUT
             : 0;
}
