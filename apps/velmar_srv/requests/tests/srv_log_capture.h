// The log as the tests see it: every message written through srv_log.h, in order, as UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> CapturedLog();
void ClearCapturedLog();
// Every message, one after the other.
std::string CapturedLogText();
inline bool LogHas(std::string_view text) { return CapturedLogText().find(text) != std::string::npos; }
