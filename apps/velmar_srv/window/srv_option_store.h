// "adv_cursor_fix" as the option window's Advanced page reads and writes it: straight in the
// option key, apart from the rest of the options.
#pragma once

#include <cstdint>
#include <optional>

// False when the option key can be neither opened nor created. Otherwise true, with *value the
// stored REG_DWORD, or nullopt when it is missing or unreadable.
bool SrvReadCursorFix(std::optional<uint32_t>* value);
// False when the option key can be neither opened nor created (nothing written).
bool SrvWriteCursorFix(uint32_t value);
