// Recorded errors of the display port: a rule of dxgkrnl broken by the driver (releasing what it
// does not hold, a stale adapter handle, a fence out of order, ...). Windows would crash or
// misbehave; the port logs the error, keeps going, and tests fail on it.
#pragma once

#include <string>
#include <vector>

namespace zelnor::displayport {

void RecordPortError(const std::string& what);
std::vector<std::string> PortErrors();
void ClearPortErrors();

}  // namespace zelnor::displayport
