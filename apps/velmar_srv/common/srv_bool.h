#pragma once

// The server's results are Windows BOOLs: an int, TRUE 1 and FALSE 0.
using BOOL = int;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
