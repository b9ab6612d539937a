// The server's two Windows version tests, on the version the plain query reports (the emulated
// profile of platform/sysinfo): 8.1 and later report 6.2 and pass both; a reported 10.0 would
// pass neither.
#pragma once

// Reported major version 6 or more and minor version 1 or more.
bool CheckOSVersion_Win7();
// Reported major version 6 or more and minor version 2 or more.
bool CheckOSVersion_Win8();
