// The display code as the main dialog has it: the options, the tablet's description and the
// display members in one object, on the sim's display model and registry, with the pauses
// between attach tries recorded instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/display.h"
#include "registry/registry.h"
#include "srv_display.h"
#include "srv_log_capture.h"
#include "srv_options.h"
#include "srv_request_state.h"

namespace srv_display_test {

namespace plat = zelnor::platform;

struct DisplayDlg : SrvOptionMembers, SrvRequestMembers, SrvDisplayMembers {
  DisplayDlg(uint32_t major, uint32_t minor, uint32_t edition = 0) {
    m_OS_Ver_major = major;
    m_OS_Ver_minor = minor;
    m_OS_Ver_edition = edition;
    m_links.options = this;
    m_links.tablet = this;
    m_links.usbConnected = [this] { return usb; };
    m_links.enableDisplayButton = [this] { ++displayButtonEnabled; };
    m_links.sleep = [this](int ms) { pauses.push_back(ms); };
    SetDisplayProvider(plat::CreateSimDisplayProvider());
  }
  bool usb = false;
  int displayButtonEnabled = 0;
  std::vector<int> pauses;
};

// The sim's display system with a few faults and records: SetMode refused a given number of
// times (the mode is not applied), and the calls that matter to the tests counted.
class RecordingDisplay final : public plat::DisplayProvider {
 public:
  RecordingDisplay() : sim_(plat::CreateSimDisplayProvider()) {}
  int refuseSetMode = 0;
  int setModeCalls = 0;
  int queryCalls = 0;
  std::vector<uint32_t> setPathsFlags;

  int Snapshot(plat::DisplaySnapshot* out) override { return sim_->Snapshot(out); }
  int SetMode(const std::string& name, const plat::DisplayModeRequest& mode) override {
    ++setModeCalls;
    if (refuseSetMode > 0) {
      --refuseSetMode;
      return plat::kDisplayError;
    }
    return sim_->SetMode(name, mode);
  }
  int SetOutputEnabled(const std::string& name, bool enabled) override { return sim_->SetOutputEnabled(name, enabled); }
  int SetPrimary(const std::string& name) override { return sim_->SetPrimary(name); }
  int OnChange(std::function<void()> cb) override { return sim_->OnChange(std::move(cb)); }
  void StopChanges() override { sim_->StopChanges(); }
  bool HasConfigFunction(plat::DisplayConfigFunction fn) override { return sim_->HasConfigFunction(fn); }
  int ConfigBufferSizes(bool activeOnly, uint32_t* paths, uint32_t* modes) override {
    return sim_->ConfigBufferSizes(activeOnly, paths, modes);
  }
  int ConfigDeviceInfo(const plat::DisplayConfigPath& path, int request) override {
    return sim_->ConfigDeviceInfo(path, request);
  }
  int QueryConfig(bool activeOnly, std::vector<plat::DisplayConfigPath>* out) override {
    ++queryCalls;
    return sim_->QueryConfig(activeOnly, out);
  }
  int SetConfigTopology(uint32_t flags) override { return sim_->SetConfigTopology(flags); }
  int SetConfigPaths(const std::vector<plat::DisplayConfigPath>& paths, uint32_t flags) override {
    setPathsFlags.push_back(flags);
    return sim_->SetConfigPaths(paths, flags);
  }
  int ResetDisplaySettings() override { return sim_->ResetDisplaySettings(); }

 private:
  std::unique_ptr<plat::DisplayProvider> sim_;
};

// Puts a RecordingDisplay under the dialog and returns it.
inline RecordingDisplay& Record(SrvDisplayMembers& dlg) {
  auto display = std::make_unique<RecordingDisplay>();
  RecordingDisplay& ref = *display;
  dlg.SetDisplayProvider(std::move(display));
  return ref;
}

inline plat::DisplayAdapter Real(const char* gdi, plat::DisplayRect rect, bool primary, const char* id = "PCI\\VEN_TEST") {
  plat::DisplayAdapter a = plat::MakeSimAdapter(gdi, rect, primary);
  a.deviceId = id;
  a.deviceString = "Test Display";
  return a;
}

// An adapter of a virtual display driver; off the desktop unless a rectangle is given.
inline plat::DisplayAdapter Virtual(const char* gdi, const char* id, plat::DisplayRect rect = {}, bool attached = false,
                                    bool primary = false) {
  plat::DisplayAdapter a = plat::MakeSimAdapter(gdi, rect, primary);
  a.deviceId = id;
  a.deviceString = "Virtual Display";
  a.isVirtual = true;
  if (!attached) a.stateFlags &= ~plat::kDisplayAttachedToDesktop;
  return a;
}

inline void SetModel(std::vector<plat::DisplayAdapter> adapters) {
  plat::DisplaySnapshot snap;
  snap.adapters = std::move(adapters);
  plat::SetSimDisplayModel(snap);
}

inline std::vector<plat::DisplayAdapter> ModelAdapters() { return plat::GetSimDisplayModel().adapters; }

inline const plat::DisplayAdapter* FindById(const std::vector<plat::DisplayAdapter>& adapters, const std::string& id) {
  for (const plat::DisplayAdapter& a : adapters) {
    if (a.deviceId == id) return &a;
  }
  return nullptr;
}

inline std::optional<uint32_t> StoredDword(const char* name) {
  return plat::GetRegistry().GetDword(plat::RegRoot::CurrentUser, kSrvOptionKey, name);
}

inline void StoreDword(const char* name, uint32_t value) {
  plat::GetRegistry().CreateKey(plat::RegRoot::CurrentUser, kSrvOptionKey);
  plat::GetRegistry().SetDword(plat::RegRoot::CurrentUser, kSrvOptionKey, name, value);
}

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture empties the options key: never of a real registry.
    const char* backend = std::getenv("ZELNOR_REGISTRY");
    ASSERT_TRUE(backend && std::string(backend) == "sim") << "run with ZELNOR_REGISTRY=sim";
    plat::GetRegistry().DeleteKey(plat::RegRoot::CurrentUser, kSrvOptionKey);
    plat::ResetSimDisplayConfig();
    SetModel({});
    ClearCapturedLog();
  }
  void TearDown() override {
    plat::ResetSimDisplayConfig();
    SetModel({});
  }
};

}  // namespace srv_display_test
