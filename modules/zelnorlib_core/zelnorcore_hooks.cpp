// Entry points of parts of the core that are not built yet, with neutral results. Each is
// replaced by its real implementation when its part lands. They are weak so that a test can
// put a fake of its own in their place.
#include "zelnorcore.h"
#include "zelnorcore_display.h"
#include "zelnorcore_processor.h"

#define HOOK_FN __attribute__((weak))

// No part is waiting for its implementation now.
