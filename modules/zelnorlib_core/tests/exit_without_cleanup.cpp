// A host that starts the core and exits without ZelnorLibCleanup.
#include "zelnorlib/zelnorlib.h"

int main() { return ZelnorLibStartup() == 0 ? 0 : 1; }
