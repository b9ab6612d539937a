// Address rules and the plain-path reader shared by the backends; the client's creation.
#include "http/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dbgout/dbgout.h>

#include "http/http_internal.h"

namespace zelnor::platform::http {

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string EnvCaFile() {
  const char* file = std::getenv("ZELNOR_HTTP_CA_FILE");
  return file ? std::string(file) : std::string();
}

AddressKind ClassifyAddress(const std::string& url) {
  if (url.empty()) return AddressKind::Empty;
  if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) {
    return AddressKind::Network;
  }
  // A scheme is a letter, then letters, digits, "+", "-" or ".", then ":" (RFC 3986).
  if (std::isalpha(static_cast<unsigned char>(url[0]))) {
    for (size_t i = 1; i < url.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(url[i]);
      if (c == ':') return AddressKind::OtherScheme;
      if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  return AddressKind::Path;
}

int ReadFileCapped(const std::string& path, size_t maxBytes, std::string* out,
                   std::string* error) {
  out->clear();
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return kHttpErrFile;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
    return kHttpErrFile;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    *error = path + " has " + std::to_string(st.st_size) + " bytes, more than the cap of " +
             std::to_string(maxBytes);
    return kHttpErrTooLarge;
  }
  // Read up to one byte past the cap: the file may have grown since the stat.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > maxBytes) break;
      data.resize(std::min(maxBytes + 1, data.size() * 2));
    }
    const ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return kHttpErrFile;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) {
    *error = path + " grew over the cap of " + std::to_string(maxBytes) + " bytes";
    return kHttpErrTooLarge;
  }
  data.resize(got);
  *out = std::move(data);
  return 0;
}

std::unique_ptr<Client> Create(const Options& options) { return CreateCurlClient(options); }

DocumentResult GetDocument(const Options& options, const std::string& address, std::string* body) {
  DocumentResult out;
  std::unique_ptr<Client> client = Create(options);
  if (!client) {
    out.result = kHttpErrInit;
    return out;
  }
  Response response;
  out.result = client->Get(address, &response);
  out.status = response.status;
  if (out.ok()) *body = std::move(response.body);
  return out;
}

const char* ResultName(int result) {
  switch (result) {
    case 0: return "0";
    case kHttpErrArg: return "kHttpErrArg";
    case kHttpErrScheme: return "kHttpErrScheme";
    case kHttpErrFile: return "kHttpErrFile";
    case kHttpErrConnect: return "kHttpErrConnect";
    case kHttpErrTls: return "kHttpErrTls";
    case kHttpErrTimeout: return "kHttpErrTimeout";
    case kHttpErrTooLarge: return "kHttpErrTooLarge";
    case kHttpErrTransfer: return "kHttpErrTransfer";
    case kHttpErrAborted: return "kHttpErrAborted";
    case kHttpErrInit: return "kHttpErrInit";
    default: return "unknown";
  }
}

}  // namespace zelnor::platform::http
