// The core's negative results (ZELNOR_ERROR). Functions keep returning int: 0 for success (some
// return a count or a state instead), one of these for a failure. A tablet sees them converted
// to VELMAR_ERROR 12..48 by ZelnorCore_Convert_ZELNOR_ERROR_to_VELMAR_ERROR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "velmar/velmar_protocol.h"

enum ZELNOR_ERROR : int32_t {
  ZELNOR_ERROR_GENERAL = -1,                   // any failure without a code of its own
  // Passed through from the virtual display control library (NXVDRDISP_ERROR).
  ZELNOR_ERROR_DISPLAY_INVALID_HANDLE = -2,    // the control device is not open
  ZELNOR_ERROR_DISPLAY_CONTROL = -3,           // the driver refused a control code
  ZELNOR_ERROR_NO_MEMORY = -10,                // an allocation failed
  // Sockets of the Wi-Fi side (acceptors and the discovery socket) and blocking writes.
  ZELNOR_ERROR_SOCKET_OPEN = -20,
  ZELNOR_ERROR_SOCKET_OPTION = -21,
  ZELNOR_ERROR_SOCKET_LISTEN = -22,
  ZELNOR_ERROR_SOCKET_BIND = -23,
  ZELNOR_ERROR_WRITE_FAILED = -24,             // a blocking write failed, or a tunnel write was cut short
  // A tablet's connections.
  ZELNOR_ERROR_UNKNOWN_CONNECTION_TYPE = -30,  // of a connection record or of a client
  ZELNOR_ERROR_TOO_MANY_CONNECTIONS = -31,     // a USB client has more than 4 open port connections
  ZELNOR_ERROR_CONNECTIONS_INCOMPLETE = -32,   // not all port connections of the tablet are open
  ZELNOR_ERROR_READ_BUFFER_OVERFLOW = -40,     // received bytes did not fit the read buffer
  ZELNOR_ERROR_CLIENT_NOT_FOUND = -50,         // no client has the USB device's id
  ZELNOR_ERROR_UNKNOWN_MONITOR_INDEX = -70,    // a resolution request named no display of the list
  ZELNOR_ERROR_CURSOR_UNAVAILABLE = -100,      // neither the desktop nor the helper service gave a cursor
  ZELNOR_ERROR_CORE_STOPPED = -120,            // the core stopped while waiting for a client's state
  ZELNOR_ERROR_WAIT_TIMEOUT = -121,            // a client did not reach the state within its tries
  ZELNOR_ERROR_INVALID_RECORD = -124,          // a UI request without its record, or with a bad one
  ZELNOR_ERROR_NO_DATA_CONNECTION = -125,      // a tablet bound to a display has no data connection
  ZELNOR_ERROR_SCREEN_UNCHANGED = -126,        // a capture found the previous frame (ZELNOR_CAPTURE_UNCHANGED)
  ZELNOR_ERROR_NOT_DISPLAY_PAGE = -128,        // the tablet does not show the display page
  ZELNOR_ERROR_NOT_CONNECTED = -129,           // the tablet is not connected
  ZELNOR_ERROR_DEVICE_NOT_READY = -130,        // adb lists a device it cannot use yet (unauthorized, offline)
  ZELNOR_ERROR_EVENT_LOCK = -131,              // an event record's lock failed
  ZELNOR_ERROR_DEVICE_LIST_LOST = -132,        // adb's device list did not reach its file (a full disk)
  ZELNOR_ERROR_UNKNOWN_DEVICE_TYPE = -133,     // a USB device of neither transport
};

// Every enumerator above, in the same order.
inline constexpr ZELNOR_ERROR kZelnorErrors[] = {
    ZELNOR_ERROR_GENERAL,
    ZELNOR_ERROR_DISPLAY_INVALID_HANDLE,
    ZELNOR_ERROR_DISPLAY_CONTROL,
    ZELNOR_ERROR_NO_MEMORY,
    ZELNOR_ERROR_SOCKET_OPEN,
    ZELNOR_ERROR_SOCKET_OPTION,
    ZELNOR_ERROR_SOCKET_LISTEN,
    ZELNOR_ERROR_SOCKET_BIND,
    ZELNOR_ERROR_WRITE_FAILED,
    ZELNOR_ERROR_UNKNOWN_CONNECTION_TYPE,
    ZELNOR_ERROR_TOO_MANY_CONNECTIONS,
    ZELNOR_ERROR_CONNECTIONS_INCOMPLETE,
    ZELNOR_ERROR_READ_BUFFER_OVERFLOW,
    ZELNOR_ERROR_CLIENT_NOT_FOUND,
    ZELNOR_ERROR_UNKNOWN_MONITOR_INDEX,
    ZELNOR_ERROR_CURSOR_UNAVAILABLE,
    ZELNOR_ERROR_CORE_STOPPED,
    ZELNOR_ERROR_WAIT_TIMEOUT,
    ZELNOR_ERROR_INVALID_RECORD,
    ZELNOR_ERROR_NO_DATA_CONNECTION,
    ZELNOR_ERROR_SCREEN_UNCHANGED,
    ZELNOR_ERROR_NOT_DISPLAY_PAGE,
    ZELNOR_ERROR_NOT_CONNECTED,
    ZELNOR_ERROR_DEVICE_NOT_READY,
    ZELNOR_ERROR_EVENT_LOCK,
    ZELNOR_ERROR_DEVICE_LIST_LOST,
    ZELNOR_ERROR_UNKNOWN_DEVICE_TYPE,
};

// ---------------------------------------------------------------------------------------------
// Compile-time check against the conversion to VELMAR_ERROR. Its rows: the codes from first
// down to last in steps of step become velmarFirst, velmarFirst + 1, ...; any other code falls
// through to 12. A code must sit in a row and convert to that row's value: 12 reached through
// the fall-through would hide a code the tablet cannot tell from any other.

struct ZelnorErrorRow {
  int first, last, step;
  int32_t velmarFirst;
};

inline constexpr ZelnorErrorRow kZelnorErrorRows[] = {
    {-1, -7, 1, 12}, {-10, -10, 1, 19}, {-20, -24, 1, 20}, {-30, -32, 1, 25}, {-40, -100, 10, 28}, {-120, -133, 1, 35},
};

// The index of the row that holds code; the count of rows when none does.
constexpr size_t ZelnorErrorRowOf(int code) {
  size_t i = 0;
  while (i < std::size(kZelnorErrorRows) &&
         !(code <= kZelnorErrorRows[i].first && code >= kZelnorErrorRows[i].last &&
           (kZelnorErrorRows[i].first - code) % kZelnorErrorRows[i].step == 0))
    ++i;
  return i;
}

constexpr bool ZelnorErrorConvertsInItsRow(int code) {
  const size_t i = ZelnorErrorRowOf(code);
  if (i == std::size(kZelnorErrorRows)) return false;
  const ZelnorErrorRow& row = kZelnorErrorRows[i];
  return VelmarErrorFromZelnorError(code) == row.velmarFirst + (row.first - code) / row.step;
}

// The index of the first enumerator that does not convert in its row; the count when all do.
constexpr size_t ZelnorErrorFirstUnconverted() {
  size_t i = 0;
  while (i < std::size(kZelnorErrors) && ZelnorErrorConvertsInItsRow(kZelnorErrors[i])) ++i;
  return i;
}

// The index of the first enumerator not below its predecessor; the count when none is.
constexpr size_t ZelnorErrorFirstRepeated() {
  size_t i = 1;
  while (i < std::size(kZelnorErrors) && kZelnorErrors[i] < kZelnorErrors[i - 1]) ++i;
  return i;
}

static_assert(ZelnorErrorFirstUnconverted() == std::size(kZelnorErrors),
              "a ZELNOR_ERROR converts to no row of VELMAR_ERROR (index in kZelnorErrors)");
static_assert(ZelnorErrorFirstRepeated() == std::size(kZelnorErrors),
              "ZELNOR_ERROR values must be distinct and listed in falling order (index in kZelnorErrors)");
// The check itself: codes of the rows pass, codes between and beyond them do not.
static_assert(ZelnorErrorConvertsInItsRow(-1) && ZelnorErrorConvertsInItsRow(-100) && ZelnorErrorConvertsInItsRow(-133));
static_assert(!ZelnorErrorConvertsInItsRow(0) && !ZelnorErrorConvertsInItsRow(-8) && !ZelnorErrorConvertsInItsRow(-45) &&
              !ZelnorErrorConvertsInItsRow(-110) && !ZelnorErrorConvertsInItsRow(-134));
