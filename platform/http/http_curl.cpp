// The libcurl backend: one easy handle per call, so calls on different threads share nothing.
#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include <dbgout/dbgout.h>

#include "http/http.h"
#include "http/http_internal.h"

namespace zelnor::platform::http {
namespace {

// Carries out GET, POST and streamed downloads with libcurl, turning each outcome into a result
// code, an error text and a log line. CreateCurlClient runs the process-wide set-up and hands out
// a CurlClient, whose calls check the address, get a configured handle from NewHandle and block in
// curl_easy_perform. Meanwhile libcurl calls OnBody, OnHeader and OnProgress, which reach the
// call's data through a Transfer on its stack. They can only tell libcurl to stop, so they leave
// the reason as flags there, and Fetch and Download let those flags override the code from
// MapCurlCode.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Frees every node from the given one on, so a Slist has to own the head of its list.
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not safe against other threads using libcurl at the same time; run it
// once, before any handle exists, and never clean up (other threads may still be in a call).
CURLcode GlobalInit() {
  static std::once_flag once;
  // Keeps the outcome of the single run for later callers; a failed start is not tried again in
  // this process.
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// What the C callbacks of one transfer see.
struct Transfer {
  // Get and Post
  std::string* body = nullptr;
  // Read only when body is set, so a download has no cap.
  size_t maxBody = 0;
  // Needed because libcurl reports a refused piece as a plain write error, which alone would map
  // to kHttpErrTransfer.
  bool tooLarge = false;
  // Download
  const DownloadCallbacks* callbacks = nullptr;
  // Counts bytes after the write callback has accepted them; a refused piece is left out.
  uint64_t received = 0;
  bool aborted = false;
  std::string callbackError;  // a callback threw
};

// Any return value other than n makes libcurl end the transfer. A set body selects the collecting
// mode of Get and Post; otherwise the bytes go to the write callback, or are just counted when
// there is none. Exceptions are caught here because they must not unwind through libcurl's C
// frames.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body) {
    // Checked before appending, so the body never grows past the cap, and a body of exactly the
    // cap passes. With a cap of 10, a single piece of 11 bytes gives 0 + 11 > 10 and is refused;
    // with a cap of 11 it is taken.
    if (t->body->size() + n > t->maxBody) {
      t->tooLarge = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    t->body->append(data, n);
    return n;
  }
  if (t->callbacks && t->callbacks->write) {
    try {
      if (!t->callbacks->write(data, n)) {
        t->aborted = true;
        return 0;
      }
    } catch (const std::exception& e) {
      t->callbackError = std::string("write callback threw: ") + e.what();
      t->aborted = true;
      return 0;
    } catch (...) {
      t->callbackError = "write callback threw";
      t->aborted = true;
      return 0;
    }
  }
  t->received += n;
  return n;
}

// libcurl calls this once per header line, the status line included, and for Get and Post too,
// where the null callbacks make it return at once. The view handed on is not zero-terminated and
// points into libcurl's buffer, so a callback that wants to keep a line must copy it.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->callbacks || !t->callbacks->header) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return n;  // the blank line after the headers
  try {
    if (!t->callbacks->header(line)) {
      t->aborted = true;
      return 0;
    }
  } catch (const std::exception& e) {
    t->callbackError = std::string("header callback threw: ") + e.what();
    t->aborted = true;
    return 0;
  } catch (...) {
    t->callbackError = "header callback threw";
    t->aborted = true;
    return 0;
  }
  // The full length with the line ending, not the trimmed one: a smaller number would end the
  // transfer as an error.
  return n;
}

// Here a nonzero result stops the transfer, the reverse of the callback's own true for "go on".
// libcurl passes a total of 0 while the size is unknown, and calls this during idle stretches too,
// so a stalled download can still be stopped.
int OnProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->callbacks || !t->callbacks->progress) return 0;
  try {
    if (!t->callbacks->progress(static_cast<uint64_t>(dlTotal < 0 ? 0 : dlTotal),
                                static_cast<uint64_t>(dlNow < 0 ? 0 : dlNow))) {
      t->aborted = true;
      return 1;
    }
  } catch (const std::exception& e) {
    t->callbackError = std::string("progress callback threw: ") + e.what();
    t->aborted = true;
    return 1;
  } catch (...) {
    t->callbackError = "progress callback threw";
    t->aborted = true;
    return 1;
  }
  return 0;
}

// Judges only the transfer, not the HTTP status: a 404 with its page is CURLE_OK and gives 0. A
// write or header callback that stops the transfer ends up in the default branch, which is why the
// callers check the Transfer flags after this.
int MapCurlCode(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_URL_MALFORMAT:
      return kHttpErrArg;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return kHttpErrScheme;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return kHttpErrConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpErrTimeout;
    // The announced length was over CURLOPT_MAXFILESIZE_LARGE; t.tooLarge is not set on this way,
    // so the code has to carry the meaning.
    case CURLE_FILESIZE_EXCEEDED:
      return kHttpErrTooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return kHttpErrAborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return kHttpErrTls;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return kHttpErrInit;
    default:
      return kHttpErrTransfer;
  }
}

// Holds nothing but constant options, so calls running at the same time need no lock.
class CurlClient final : public Client {
 public:
  explicit CurlClient(const Options& options) : options_(options) {}

  int Get(const std::string& url, Response* out) override {
    // The null postBody is what marks a GET for Fetch; the verb is used only in messages.
    return Fetch("http::Get", "GET", url, nullptr, nullptr, out);
  }

  int Post(const std::string& url, const std::string& contentType, const std::string& body,
           Response* out) override {
    return Fetch("http::Post", "POST", url, &contentType, &body, out);
  }

  int Download(const std::string& url, const DownloadCallbacks& callbacks,
               DownloadResult* out) override;

 private:
  int Fetch(const char* fn, const char* verb, const std::string& url,
            const std::string* contentType, const std::string* postBody, Response* out);
  // A handle with the options, the address and the limits of time set; null on failure.
  Easy NewHandle(const std::string& url, char* errorBuffer, Transfer* t, std::string* error);
  // The result of a failed address check, or 1 when the address goes to the network.
  int CheckNetworkAddress(const char* fn, const std::string& url, std::string* error);

  const Options options_;
};

// Download and Post come here with plain paths as well and have them refused; Get has dealt with a
// path before it calls this. On failure the error is both stored and logged, so callers just
// return the code.
int CurlClient::CheckNetworkAddress(const char* fn, const std::string& url, std::string* error) {
  switch (ClassifyAddress(url)) {
    case AddressKind::Network:
      return 1;
    case AddressKind::Empty:
      *error = "empty address";
      DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"empty address");
      return kHttpErrArg;
    case AddressKind::OtherScheme:
    case AddressKind::Path:
      *error = "unsupported address (only http and https): " + url;
      DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"unsupported address (only http and https): %hs",
                url.c_str());
      return kHttpErrScheme;
  }
  // Reached only for a value outside the enumerators; the switch covers all of them.
  return kHttpErrArg;
}

// On failure gives null with *error set and leaves the logging to the caller. errorBuffer must
// hold CURL_ERROR_SIZE bytes, and both it and *t must outlive the handle, since libcurl keeps the
// bare pointers.
Easy CurlClient::NewHandle(const std::string& url, char* errorBuffer, Transfer* t,
                           std::string* error) {
  if (GlobalInit() != CURLE_OK) {
    *error = "curl_global_init failed";
    return nullptr;
  }
  Easy h(curl_easy_init());
  if (!h) {
    *error = "curl_easy_init failed";
    return nullptr;
  }
  CURL* c = h.get();
  bool ok = true;
  // One failure sticks: later options are still set, but ok stays false and the handle is thrown
  // away below. No transfer can thus start with, say, the scheme limits missing.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  // libcurl may fail without writing a text; the empty string lets callers see that and use
  // curl_easy_strerror instead.
  errorBuffer[0] = '\0';
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer));
  set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
  // Many threads: no signals for name look-up time-outs.
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  // Only http and https, also where a redirect leads (never file: or ftp:).
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L));
  set(curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connectTimeout.count())));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count())));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  // With no file given, libcurl's default certificate store stays in force.
  if (!options_.caFile.empty()) {
    // Only this file: the system's CA folder must not vouch for a test server.
    set(curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str()));
    set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
  }
  if (!options_.userAgent.empty()) {
    set(curl_easy_setopt(c, CURLOPT_USERAGENT, options_.userAgent.c_str()));
  }
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, t));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, t));
  if (!ok) {
    *error = "curl_easy_setopt failed";
    return nullptr;
  }
  return h;
}

// Serves Get and Post. It resets *out first, so a Response can be used again, and reads a plain
// path from disk for a GET without touching libcurl. On failure the body is empty and the error
// set, while the status may still be that of a response that broke off.
int CurlClient::Fetch(const char* fn, const char* verb, const std::string& url,
                      const std::string* contentType, const std::string* postBody,
                      Response* out) {
  *out = Response{};
  const AddressKind kind = ClassifyAddress(url);
  if (kind == AddressKind::Path && !postBody) {
    const int rc = ReadFileCapped(url, options_.maxBodyBytes, &out->body, &out->error);
    if (rc != 0) {
      DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"%hs: %hs", ResultName(rc), out->error.c_str());
      return rc;
    }
    // A file has no status; 200 lets a caller treat it like a fetched document.
    out->status = 200;
    DBGOUT_FN(DBG_UI, DBG_TRACE, fn, L"read %hs: %zu bytes", url.c_str(), out->body.size());
    return 0;
  }
  const int check = CheckNetworkAddress(fn, url, &out->error);
  if (check != 1) return check;

  // The buffer and t are declared before h and so are destroyed after it, as the handle points to
  // both.
  char errorBuffer[CURL_ERROR_SIZE];
  Transfer t;
  t.body = &out->body;
  t.maxBody = options_.maxBodyBytes;
  Easy h = NewHandle(url, errorBuffer, &t, &out->error);
  if (!h) {
    DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"%hs %hs: %hs", verb, url.c_str(), out->error.c_str());
    return kHttpErrInit;
  }
  CURL* c = h.get();
  // Refuses an announced Content-Length over the cap before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxBodyBytes));
  Slist headers;
  bool headersOk = true;
  auto addHeader = [&headers, &headersOk](const std::string& line) {
    // On failure libcurl returns null and leaves the old list as it was, still owned by headers.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) {
      headersOk = false;
      return;
    }
    // The grown list has the same head as the old one, so a reset without this release would free
    // the list just extended.
    headers.release();
    headers.reset(grown);
  };
  for (const std::string& line : options_.headers) addHeader(line);
  if (postBody) {
    addHeader("Content-Type: " + *contentType);
    // No "Expect: 100-continue" round trip for bigger bodies.
    addHeader("Expect:");
  }
  if (!headersOk) {
    out->error = "out of memory";
    return kHttpErrInit;
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (postBody) {
    // The size must come before CURLOPT_COPYPOSTFIELDS; without it libcurl would measure the data
    // with strlen and cut a body at its first zero byte. Setting the fields is also what turns the
    // request into a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, postBody->data());
  }

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  // Asked for after a failure as well; status stays 0 when no response came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out->status = static_cast<int>(status);
  int rc = MapCurlCode(code);
  if (t.tooLarge) rc = kHttpErrTooLarge;
  if (rc == 0) {
    DBGOUT_FN(DBG_UI, DBG_TRACE, fn, L"%hs %hs: status %d, %zu bytes", verb, url.c_str(),
              out->status, out->body.size());
    return 0;
  }
  if (rc == kHttpErrTooLarge) {
    out->error = std::string(verb) + " " + url + ": body over the cap of " +
                 std::to_string(options_.maxBodyBytes) + " bytes";
  } else {
    out->error = std::string(verb) + " " + url + ": " +
                 (errorBuffer[0] ? errorBuffer : curl_easy_strerror(code)) + " (curl " +
                 std::to_string(static_cast<int>(code)) + ")";
  }
  // Drops what had arrived before the failure, so a partial body cannot pass for a document.
  out->body.clear();
  DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"%hs: %hs", ResultName(rc), out->error.c_str());
  return rc;
}

// Streams the body to the callbacks without a cap. The call blocks, so the callbacks need to live
// only until it returns. Status, contentLength and received are filled in even on failure, which
// tells the caller how far it got.
int CurlClient::Download(const std::string& url, const DownloadCallbacks& callbacks,
                         DownloadResult* out) {
  static const char* const fn = "http::Download";
  *out = DownloadResult{};
  const int check = CheckNetworkAddress(fn, url, &out->error);
  if (check != 1) return check;

  char errorBuffer[CURL_ERROR_SIZE];
  Transfer t;
  t.callbacks = &callbacks;
  Easy h = NewHandle(url, errorBuffer, &t, &out->error);
  if (!h) {
    DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"GET %hs: %hs", url.c_str(), out->error.c_str());
    return kHttpErrInit;
  }
  CURL* c = h.get();
  // libcurl leaves progress reports off by default, and OnProgress would not be called.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  out->status = static_cast<int>(status);
  curl_off_t length = -1;
  // libcurl gives -1 for an unknown length, as with a chunked body; contentLength then keeps its
  // initial value.
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length > 0) {
    out->contentLength = static_cast<uint64_t>(length);
  }
  out->received = t.received;
  int rc = MapCurlCode(code);
  // A stop from the write or header callback comes back as a write error; the flag makes all three
  // callbacks give the same result.
  if (t.aborted) rc = kHttpErrAborted;
  if (rc == 0) {
    DBGOUT_FN(DBG_UI, DBG_TRACE, fn, L"GET %hs: status %d, %llu bytes", url.c_str(), out->status,
              static_cast<unsigned long long>(out->received));
    return 0;
  }
  if (rc == kHttpErrAborted) {
    // A write callback that throws "disk full" on the first piece gives "GET <url>: aborted after
    // 0 bytes (write callback threw: disk full)".
    out->error = "GET " + url + ": aborted after " + std::to_string(out->received) + " bytes" +
                 (t.callbackError.empty() ? std::string() : " (" + t.callbackError + ")");
    // A callback that asked to stop is a normal end and only traced; one that threw is logged as
    // an error.
    DBGOUT_FN(DBG_UI, t.callbackError.empty() ? DBG_TRACE : DBG_ERR, fn, L"%hs",
              out->error.c_str());
    return rc;
  }
  out->error = "GET " + url + ": " + (errorBuffer[0] ? errorBuffer : curl_easy_strerror(code)) +
               " (curl " + std::to_string(static_cast<int>(code)) + ")";
  DBGOUT_FN(DBG_UI, DBG_ERR, fn, L"%hs: %hs", ResultName(rc), out->error.c_str());
  return rc;
}

}  // namespace

// Runs the global set-up now, so that a broken libcurl shows as a null client rather than at the
// first request; the later GlobalInit calls only read the stored result.
std::unique_ptr<Client> CreateCurlClient(const Options& options) {
  const CURLcode rc = GlobalInit();
  if (rc != CURLE_OK) {
    DBGOUT_FN(DBG_UI, DBG_ERR, "http::Create", L"curl_global_init: %hs", curl_easy_strerror(rc));
    return nullptr;
  }
  DBGOUT_FN(DBG_UI, DBG_INFO, "http::Create", L"libcurl %hs", curl_version());
  return std::make_unique<CurlClient>(options);
}

}  // namespace zelnor::platform::http
