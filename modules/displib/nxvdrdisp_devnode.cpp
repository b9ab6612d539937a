// The device node's status, logged when the control device cannot be opened: it tells a
// missing driver from one that failed to start.
#include <dbgout/dbgout.h>

#include <cwctype>
#include <string>
#include <vector>

#include "devtree/devtree.h"
#include "nxvdrdisp_internal.h"
#include "zelnor/utf16.h"

namespace devtree = zelnor::platform::devtree;

namespace nxvdrdisp {
namespace {

std::wstring Upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return s;
}

}  // namespace

void LogDeviceNodeStatus(const wchar_t* name) {
  if (!name) return;
  try {
    const std::wstring wanted = Upper(name);
    std::vector<devtree::DevNode> nodes;
    if (devtree::List(&nodes) != 0) return;  // no tree to walk, as an empty information set
    for (const devtree::DevNode& node : nodes) {
      const std::wstring id = Upper(zelnor::Utf8ToWide(node.instanceId));
      if (id.find(wanted) == std::wstring::npos) continue;
      uint32_t status = 0, problem = 0;
      int cr = devtree::GetDevNodeStatus(node, &status, &problem);
      if (cr != devtree::kCrSuccess) {
        DBGOUT(DBG_GENERAL, DBG_WARN, L"Get DevNode(%s) status failed. CR-Error %d", id.c_str(), cr);
      } else if (status & devtree::kDnHasProblem) {
        const std::wstring problemName = zelnor::Utf8ToWide(devtree::ProblemName(problem));
        DBGOUT(DBG_GENERAL, DBG_TRACE, L"Get DevNode(%s) status 0x%08x, prob num %d (%s).", id.c_str(), status,
               static_cast<int>(problem), problemName.c_str());
      } else {
        DBGOUT(DBG_GENERAL, DBG_TRACE, L"Get DevNode(%s) status 0x%08x.", id.c_str(), status);
      }
    }
  } catch (...) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"device node walk failed");
  }
}

}  // namespace nxvdrdisp
