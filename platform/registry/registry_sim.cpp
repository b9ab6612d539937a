// Sim backend of the registry: the file backend in a temp folder that lives as long as it.
#include <dbgout/dbgout.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "registry/registry.h"
#include "registry/registry_files_internal.h"

namespace zelnor::platform {
namespace {

// Each override passes its arguments on and returns the file registry's answer unchanged, so no
// registry rule lives here. This class adds only ownership of the folder.
class SimRegistry final : public Registry {
 public:
  // files_ is built from the member folder_, because the parameter has been moved from by then.
  explicit SimRegistry(std::string folder) : folder_(std::move(folder)), files_(CreateFileRegistry(folder_)) {}
  ~SimRegistry() override {
    // The error_code overload reports filesystem errors here instead of throwing out of a
    // destructor; a failed removal just leaves the folder behind.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  bool KeyExists(RegRoot root, std::string_view key) override { return files_->KeyExists(root, key); }
  RegStatus CreateKey(RegRoot root, std::string_view key) override { return files_->CreateKey(root, key); }
  RegStatus GetValue(RegRoot root, std::string_view key, std::string_view name, RegValue* out) override {
    return files_->GetValue(root, key, name, out);
  }
  RegStatus SetValue(RegRoot root, std::string_view key, std::string_view name, const RegValue& value) override {
    return files_->SetValue(root, key, name, value);
  }
  RegStatus DeleteValue(RegRoot root, std::string_view key, std::string_view name) override {
    return files_->DeleteValue(root, key, name);
  }
  RegStatus DeleteKey(RegRoot root, std::string_view key) override { return files_->DeleteKey(root, key); }
  RegStatus ListValues(RegRoot root, std::string_view key,
                       std::vector<std::pair<std::string, RegValue>>* out) override {
    return files_->ListValues(root, key, out);
  }

 private:
  // Must stay declared before files_: members are initialized in declaration order, and files_
  // reads this one.
  const std::string folder_;
  const std::unique_ptr<Registry> files_;
};

}  // namespace

std::unique_ptr<Registry> CreateSimRegistry() {
  const char* tmpdir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so tmpl holds the real
  // folder name afterwards.
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/zelnor-registry-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"mkdtemp %S: %S; every registry call will fail", tmpl.c_str(), strerror(errno));
    return CreateFileRegistry("");
  }
  return std::make_unique<SimRegistry>(tmpl);
}

}  // namespace zelnor::platform
