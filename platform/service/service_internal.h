// Backends of the service manager.
#pragma once

#include <memory>

#include "service/service.h"

namespace zelnor::platform {

std::unique_ptr<ServiceManager> CreateSocketServiceManager();
std::unique_ptr<ServiceManager> CreateSimServiceManager();

}  // namespace zelnor::platform
