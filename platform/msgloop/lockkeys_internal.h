// XKB reading shared by GetLockKeys and the loop.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace zelnor::platform::msgloop {

// The kLock* bits of the three named indicators on dpy. 0, or -EIO after a failed request.
int ReadLockKeysX(::Display* dpy, uint32_t* bits);

}  // namespace zelnor::platform::msgloop
