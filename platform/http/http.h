// HTTP client (our stand-in for WinINet): a blocking GET or POST into memory for the update
// and notice documents and the sign-in requests, and a streaming download for the installer.
//
// Contract:
// - Every call blocks its thread until the transfer ends; each call runs on its own
//   connection, so one client may be used by any number of threads at the same time.
// - The client owns nothing of the caller's. Results are written into the caller's objects;
//   callbacks are called on the calling thread, never after the call has returned.
// - Addresses: "http://" and "https://" go to the network; https is verified against the
//   system's CA store, or only against Options::caFile when it is set. Redirects are
//   followed (http and https only) unless Options::followRedirects is false, when a 3xx is
//   the response. A plain path ("/x/y.xml", no scheme) is read from disk by
//   Get under the same body cap (testers point the readers at a file). Every other scheme
//   (file:, ftp:, ...) fails with kHttpErrScheme.
// - Results: 0, or a negative kHttpErr*; every failure is logged and described in `error`
//   for the caller's own log line. 0 means a whole response arrived, whatever its status:
//   callers check `status`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelnor::platform::http {

inline constexpr int kHttpErrArg = -1101;       // empty address, or a bad one
inline constexpr int kHttpErrScheme = -1102;    // not http, https or a plain path; give up
inline constexpr int kHttpErrFile = -1103;      // the plain path cannot be read
inline constexpr int kHttpErrConnect = -1104;   // name not resolved, or no connection; retry later
inline constexpr int kHttpErrTls = -1105;       // TLS failed, or the certificate is not trusted
inline constexpr int kHttpErrTimeout = -1106;   // connect or whole-request time-out; retry later
inline constexpr int kHttpErrTooLarge = -1107;  // the body (or its Content-Length) is over the cap
inline constexpr int kHttpErrTransfer = -1108;  // the connection broke, a bad response, too many redirects
inline constexpr int kHttpErrAborted = -1109;   // a download callback returned false (not an error)
inline constexpr int kHttpErrInit = -1110;      // libcurl could not be set up

inline constexpr size_t kDefaultMaxBodyBytes = 4u * 1024u * 1024u;

struct Options {
  std::string userAgent;  // sent as User-Agent on every request; empty sends none
  std::chrono::milliseconds connectTimeout{5000};
  // The whole request, redirects and body included; 0 means no limit.
  std::chrono::milliseconds totalTimeout{15000};
  size_t maxBodyBytes = kDefaultMaxBodyBytes;  // Get, Post and files; not downloads
  std::string caFile;  // PEM file of the only trusted CAs; empty: the system's store
  bool followRedirects = true;
  // Sent with every request, each "Name: value" (Post's Content-Type comes from its argument).
  std::vector<std::string> headers;
};

// $ZELNOR_HTTP_CA_FILE: a PEM file of the only CAs that callers who honour it trust (a test's
// or a private server's); empty when unset.
std::string EnvCaFile();

struct Response {
  // Status of the last response after redirects; 200 for a file read; 0 when none arrived.
  int status = 0;
  std::string body;   // the whole body; empty on failure
  std::string error;  // empty on success; otherwise one line for the log
};

// A download's callbacks. Any of them may be empty. Each returns false to stop the
// transfer, which then ends with kHttpErrAborted.
struct DownloadCallbacks {
  // The status line and then each header line of every response (redirects included),
  // without the line end. The status of the final response is in DownloadResult::status.
  std::function<bool(std::string_view line)> header;
  // Body bytes of the final response as they arrive.
  std::function<bool(const char* data, size_t size)> write;
  // total: the body's announced size (Content-Length), 0 when unknown; now: bytes so far.
  // Called often, also while no data arrives (about once a second), so a caller can cancel
  // a stalled download from here.
  std::function<bool(uint64_t total, uint64_t now)> progress;
};

struct DownloadResult {
  int status = 0;             // as Response::status
  uint64_t contentLength = 0; // Content-Length of the final response; 0 when it had none
  uint64_t received = 0;      // body bytes handed to the write callback
  std::string error;          // empty on success; otherwise one line for the log
};

class Client {
 public:
  virtual ~Client() = default;

  // GET into memory. 0 with status and body; or kHttpErr* with `error`. A body (or announced
  // Content-Length) over Options::maxBodyBytes fails with kHttpErrTooLarge without the rest
  // being read.
  virtual int Get(const std::string& url, Response* out) = 0;

  // POST of `body` with the header "Content-Type: <contentType>", reply into memory; as Get.
  // Network addresses only (a plain path fails with kHttpErrScheme).
  virtual int Post(const std::string& url, const std::string& contentType,
                   const std::string& body, Response* out) = 0;

  // Streams a GET through the callbacks; no body cap. Network addresses only. 0 when the
  // whole body arrived (whatever the status), kHttpErrAborted when a callback stopped it,
  // else kHttpErr*.
  virtual int Download(const std::string& url, const DownloadCallbacks& callbacks,
                       DownloadResult* out) = 0;
};

// The libcurl client. Initialises libcurl once per process (thread-safe). Null when libcurl
// cannot be set up (logged).
std::unique_ptr<Client> Create(const Options& options);

// Name of a result for logs ("kHttpErrTimeout", ...; "0" for success).
const char* ResultName(int result);

// A document a reader parses (the update information, the notice list): one GET with its own
// client. An error page is never the document: *body is filled only for a whole 2xx answer (a
// plain path's file counts as 200). The result and status are given for the caller's log line.
struct DocumentResult {
  int result = 0;
  int status = 0;
  bool ok() const { return result == 0 && status >= 200 && status <= 299; }
};
DocumentResult GetDocument(const Options& options, const std::string& address, std::string* body);

}  // namespace zelnor::platform::http
