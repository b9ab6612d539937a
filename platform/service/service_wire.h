// Wire of the service sockets, shared by the real service backend and our daemons.
//
// One request line, one reply, then the daemon closes the connection:
//   "CONTROL <code>\n"  ->  "OK <state>\n" | "ERR <error> <state>\n"
//   "HISTORY\n"         ->  "OK <count>\n" then one "<code> <ns>\n" per accepted control,
//                           oldest first, ns from CLOCK_MONOTONIC (= steady_clock here)
// Errors and states are the Windows codes of service.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelnor/unique_fd.h"

namespace zelnor::platform::svcwire {

inline constexpr char kControl[] = "CONTROL";
inline constexpr char kHistory[] = "HISTORY";
inline constexpr char kOk[] = "OK";
inline constexpr char kErr[] = "ERR";

// User control codes of nxvdrsvc.
inline constexpr uint32_t kStartProcedure = 128;
inline constexpr uint32_t kStopProcedure = 129;
inline constexpr uint32_t kDisableAppleDevices = 132;
inline constexpr uint32_t kEnableAppleDevices = 133;

// Answers to requests the daemon can't read.
inline constexpr uint32_t kErrorInvalidFunction = 1;    // unknown request
inline constexpr uint32_t kErrorInvalidParameter = 87;  // bad argument

inline constexpr size_t kMaxRequestBytes = 256;
inline constexpr size_t kMaxReplyBytes = 1u << 20;
// Each side gives the other this long for a whole exchange.
inline constexpr int kExchangeTimeoutMs = 2000;

// Connects to the Unix socket at `path` within timeoutMs. 0, or -errno: -ENOENT or
// -ECONNREFUSED when nobody listens, -ETIMEDOUT, -ENAMETOOLONG, ...
int ConnectUnix(const std::string& path, int timeoutMs, UniqueFd* out);

enum class ExchangeResult { Ok, NotListening, Timeout, IoError };

// Sends one request and reads the reply until the daemon closes, all within timeoutMs.
ExchangeResult Exchange(const std::string& path, std::string_view request, std::string* reply, int timeoutMs);

}  // namespace zelnor::platform::svcwire
