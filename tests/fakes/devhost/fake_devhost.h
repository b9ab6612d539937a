// A stand-in for the virtual display drivers' control devices: serves "\\.\NXVDRWDDM",
// "\\.\NXVDRKDOD" and the mirror driver's "\\.\NXVDRXDispx" through devio and publishes their
// device nodes in the device tree.
//   ENABLE / DISABLE (WDDM, KDOD): the first input byte becomes the device's monitor state (no
//     input byte: ERROR_INVALID_PARAMETER); published as the node property "display_enabled"
//     ("1"/"0").
//   MAP_SCREEN_BUFF (KDOD), GET_SCREEN_BUFFER (mirror): a POSIX shared-memory frame buffer of
//     2560 x 2560 x 4 bytes, handed to the caller to map (one buffer for both).
//   SET_RESOLUTION (mirror): 12 bytes {width, height, bits per pixel}, kept as the surface
//     (shorter input: ERROR_INVALID_PARAMETER).
//   Other codes: ERROR_GEN_FAILURE, as the driver's STATUS_UNSUCCESSFUL reaches user mode.
// Used in-process by tests (this class) and as the program fake_devhost.
//
// With showMonitors, the KDOD and mirror drivers' monitors appear on the X server through a
// display bridge each, as RandR monitors NXVDRKDOD and NXVDRXDisp (which the display model
// reports as the adapters "ACPI\NXVDRKDOD" and "ACPI\NXVDRXDisp"):
//   KDOD: ENABLE 1 plugs the monitor in at its mode, ENABLE 0 / DISABLE unplugs it. The mode
//     is the one the display settings last asked for on its output (the server's attach), or
//     1024x768, what Windows picks for a display that reports no modes of its own.
//   mirror: SET_RESOLUTION plugs the monitor in at the surface's size, or resizes it; a width
//     or height of 0 unplugs it. The display settings' detach (the output switched off) takes
//     it off the desktop; the next SET_RESOLUTION brings it back.
//   A mode asked for on either output is taken as it comes, as the drivers take any mode.
// The WDDM driver's monitor is the display-port host's. Without an X server the bridges show
// nothing (their log says so) and the codes are answered as without them.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devio/devio.h"

namespace zelnor::testing {

namespace devio = zelnor::platform::devio;

struct FakeDevHostOptions {
  bool wddm = true;  // serve \\.\NXVDRWDDM
  bool kdod = true;  // serve \\.\NXVDRKDOD
  bool xdisp = true;  // serve \\.\NXVDRXDispx
  bool showMonitors = false;  // the KDOD and mirror monitors on the X server
  std::string display;        // the bridges' X display; empty: $DISPLAY
};

class FakeDevHost {
 public:
  enum Device { kWddm, kKdod, kXdisp };

  // The mirror driver's surface as SET_RESOLUTION last gave it.
  struct Surface {
    int32_t width = 0, height = 0, bitsPerPixel = 0;
  };

  struct Call {
    Device device;
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t outLen;
  };

  // A monitor's state as its bridge was told (not plugged, 0 x 0, without showMonitors).
  struct MonitorState {
    bool plugged = false;
    uint32_t width = 0, height = 0;
  };

  FakeDevHost();
  ~FakeDevHost();
  FakeDevHost(const FakeDevHost&) = delete;
  FakeDevHost& operator=(const FakeDevHost&) = delete;

  // Creates the frame buffer, starts serving and publishes the nodes as running. 0 or a
  // negative errno / -(devio last error).
  int Start(const FakeDevHostOptions& options = {});
  // Stops serving; the nodes stay in the tree as not present, the frame buffer's name is
  // removed (mappings made by callers stay valid). Idempotent.
  void Stop();

  bool Enabled(Device device) const;
  Surface MirrorSurface() const;
  MonitorState Monitor(Device device) const;
  // Handles of the device open now (opened and not yet closed).
  int OpenHandles(Device device) const;
  std::vector<Call> Calls() const;
  void ClearCalls();

  // Makes a control code fail with a Windows error (0: succeed again).
  void FailCode(uint32_t code, uint32_t winError);
  // Holds requests of this code without answering until the host stops or the code is released
  // (0: hold nothing). For tests of callers that meet a stuck or dying host.
  void HoldCode(uint32_t code);

  // The frame buffer as the host sees it (null before Start), its size, and its shm name.
  uint8_t* FrameBuffer() const { return frame_; }
  size_t FrameBufferSize() const;
  const std::string& ShmName() const { return shmName_; }

  static const char* InstanceId(Device device);

 private:
  class ShownMonitor;

  void Handle(Device device, const devio::Request& request, devio::Reply* reply);

  mutable std::mutex mu_;  // leaf; guards the state below
  std::map<uint32_t, uint32_t> failures_;
  uint32_t holdCode_ = 0;
  bool stopping_ = false;
  bool enabled_[3] = {false, false, false};
  int open_[3] = {0, 0, 0};
  Surface surface_;
  std::vector<Call> calls_;
  std::condition_variable_any released_;

  // Created by Start, destroyed by Stop once no request runs; null for WDDM and without
  // showMonitors.
  std::unique_ptr<ShownMonitor> monitors_[3];
  std::vector<std::unique_ptr<devio::DeviceHost>> hosts_;
  std::vector<Device> served_;
  std::string shmName_;
  int shmFd_ = -1;
  uint8_t* frame_ = nullptr;
};

}  // namespace zelnor::testing
