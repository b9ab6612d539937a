// What the instance tests' peer program sends as a second start.
#pragma once

#include <cstdint>

#include "instance/instance.h"

namespace zelnor_test {

// The i-th message a second start posts; the first carries the extreme parameters.
inline zelnor::platform::instance::WindowRequest PeerPost(int i) {
  zelnor::platform::instance::WindowRequest r;
  r.kind = zelnor::platform::instance::WindowRequest::Kind::Post;
  r.msg = 0x800u + static_cast<uint32_t>(i);
  r.wParam = i == 0 ? UINT64_MAX : static_cast<uint64_t>(i);
  r.lParam = i == 0 ? INT64_MIN : -static_cast<int64_t>(i);
  return r;
}

}  // namespace zelnor_test
