// Small text helpers of the server's windows and log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A copy in which every backslash followed by "n" became one line feed: the language table's
// texts break their lines that way where they go into a popup or balloon.
std::u16string ConvertLineBreaks(std::u16string_view text);

// The system's text of a Windows error code the server meets (the registry's, the sockets',
// the files'), cut at its first carriage return; "Unkown Error" for any other code.
std::wstring GetLastErrorText(uint32_t code);
