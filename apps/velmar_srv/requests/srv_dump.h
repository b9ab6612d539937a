// Packet dumps for the log. Nothing at all is written while verboseLog (m_nVerboseLog) is 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velmar/velmar_protocol.h"

// One log message: the title, then the bytes as "%02x" separated by blanks, eight to a line,
// and a final line break.
void DumpRawBytes(int verboseLog, const wchar_t* title, const uint8_t* bytes, size_t count);

// A request's minor and its payload's fields, then the raw header and payload. payload holds
// payloadSize bytes (0 with none); fields beyond them read as 0, and at most payloadSize bytes
// are dumped. For GET_SRV_INFO the payload is the response body.
void DumpPacketBytes(int verboseLog, const VELMAR_HEADER* header, const uint8_t* payload, size_t payloadSize);
