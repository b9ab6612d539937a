// The standalone server's version file, free of Qt: the first "Installer" element's first
// attribute names the latest version ("2.0.15"), and the element "ver2.0.15" holds the
// installer's address in a descendant "DownloadLink". Both are found by XPath over the whole
// document, as the server has always read them.
#pragma once

#include <string>
#include <string_view>

namespace zelnor::srv_update {

struct ProgramVersion {
  int major = 0;
  int minor = 0;
  int build = 0;
};

// Why a version file gave no version; each has its line in the server's log.
enum class VersionFileError {
  kNone,
  kParsing,         // not well formed
  kNoInstaller,     // no "Installer" element
  kNoNodeMap,       // it has no attributes
  kNoAttribute,     // its first attribute is missing
};

// The version the document names. The value is split at "." into three parts, each read as a
// decimal number (leading blanks and a sign allowed, digits up to the first other character,
// clamped to int; a part that is missing or has no digits is 0).
VersionFileError ReadLatestVersion(std::string_view document, ProgramVersion* latest);

// 1 when `latest` is above `running` in (major, minor, build) order, else 0.
int CompareProgramVersion(const ProgramVersion& latest, const ProgramVersion& running);

// "//ver<major>.<minor>.<build>//DownloadLink".
std::string DownloadLinkXPath(const ProgramVersion& version);

// The installer's address for `version`: the text of the first node the XPath selects. False
// when the document is not well formed or has no such node.
bool ReadDownloadLink(std::string_view document, const ProgramVersion& version, std::string* link);

// "Zelnor Windows Server Installer_<major>.<minor>.<build>.exe": what the Save-As dialog offers.
std::string DefaultInstallerFileName(const ProgramVersion& version);

// The version file's address: $ZELNOR_SERVER_UPDATE_URL when set, else the build's default;
// empty means no check.
std::string GetServerUpdateURL();

}  // namespace zelnor::srv_update
