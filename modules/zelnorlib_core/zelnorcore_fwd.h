// The core's shared records by name only, and their pointer types: for headers and files that
// pass them on without looking inside. A tablet's client context is in zelnorcore_client.h, a
// connection record in zelnorcore_connection.h, a display record in zelnorcore_display.h.
#pragma once

#include <memory>

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;
struct _DISP_INFO;
using ClientPtr = std::shared_ptr<_CLIENT_CONTEXT>;
using ConnectionPtr = std::shared_ptr<_CLIENT_TCP_CONNECTION>;
using DispInfoPtr = std::shared_ptr<_DISP_INFO>;

// The I/O types that transport prototypes name; the files doing the I/O include their Asio
// headers (zelnorcore_io.h, zelnorcore_connection.h).
namespace boost {
namespace asio {
class io_context;
}  // namespace asio
namespace system {
class error_code;
}  // namespace system
}  // namespace boost
