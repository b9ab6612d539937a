// Entry points of parts of the core that are not built yet, with neutral results. Each is
// replaced by its real implementation when its part lands. They are weak so that a test can
// put a fake of its own in their place.
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_processor.h"

#define HOOK_FN __attribute__((weak))

// HOOK: ZelnorCore_Google_ClientContext_Disconnect
HOOK_FN void ZelnorCore_Google_ClientContext_Disconnect(const ClientPtr&) {}

extern "C" {
// HOOK: ZelnorLibGoogleLogout
HOOK_FN int ZelnorLibGoogleLogout() { return 0; }
}

// HOOK: ZelnorCore_Google_StreamWrite (no tunnel streams exist)
HOOK_FN int ZelnorCore_Google_StreamWrite(const ClientPtr&, const ConnectionPtr&, const uint8_t*, size_t) {
  return -1;
}
