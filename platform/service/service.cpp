// Backend choice and socket paths of the service manager.
#include "service/service.h"

#include <dbgout/dbgout.h>

#include "common/platform_env.h"
#include "service/service_internal.h"

namespace zelnor::platform {

std::unique_ptr<ServiceManager> CreateServiceManager() {
  if (ChooseBackend("SERVICE") == Backend::Sim) {
    DBGOUT(DBG_GENERAL, DBG_INFO, L"service manager: sim backend");
    return CreateSimServiceManager();
  }
  return CreateSocketServiceManager();
}

std::string ServiceSocketPath(std::string_view name) {
  // The name becomes a file name: nothing that leaves the folder or hides the file.
  if (name.empty() || name.size() > 64 || name.front() == '.' ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"bad service name \"%S\"", std::string(name).c_str());
    return "";
  }
  std::string dir = RuntimeDir();
  if (dir.empty()) return "";
  return dir + "/svc/" + std::string(name) + ".sock";
}

}  // namespace zelnor::platform
