// (being written)
#include "zelnorcore_capture.h"
