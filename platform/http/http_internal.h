// What the HTTP backends share: the kind of an address and the plain-path reader.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"

namespace zelnor::platform::http {

enum class AddressKind { Network, Path, OtherScheme, Empty };

// "http://" or "https://" (any case) is Network; text starting with a scheme ("file:",
// "ftp:", ...) is OtherScheme; anything else is a path on disk.
AddressKind ClassifyAddress(const std::string& url);

// Reads a regular file of at most maxBytes into *out. 0, kHttpErrFile or kHttpErrTooLarge
// (a bigger file is not read), with *error set on failure.
int ReadFileCapped(const std::string& path, size_t maxBytes, std::string* out,
                   std::string* error);

std::unique_ptr<Client> CreateCurlClient(const Options& options);

}  // namespace zelnor::platform::http
