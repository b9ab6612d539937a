/*
 * Turns a version file's text into a version number and an installer address. ReadLatestVersion
 * and ReadDownloadLink each parse the document anew and share no state, so the caller carries the
 * version from the first to the second. It travels as three integers, from which DownloadLinkXPath
 * rebuilds the element name. Output parameters are written only on success.
 */
#include "srv_version_file.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "xml_dom.h"

#ifndef ZELNOR_SERVER_UPDATE_URL_DEFAULT
#define ZELNOR_SERVER_UPDATE_URL_DEFAULT ""
#endif

namespace zelnor::srv_update {

namespace {

using zelnor::xml::S_OK;
using zelnor::xml::XmlDocument;
using zelnor::xml::XmlNode;

// A decimal text-to-int conversion that never overflows: leading blanks, an optional sign,
// then digits; whatever follows is ignored; out of range clamps.
int DecimalToInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // The cap is one past INT_MAX, 2147483648: the next multiplication by ten stays far inside
    // long long however many digits follow, and a minus sign can still reach INT_MIN exactly.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool Load(std::string_view document, XmlDocument* doc) {
  bool ok = false;
  return doc->LoadXml(document, &ok) == S_OK && ok;
}

}  // namespace

VersionFileError ReadLatestVersion(std::string_view document, ProgramVersion* latest) {
  XmlDocument doc;
  if (!Load(document, &doc)) return VersionFileError::kParsing;
  XmlNode installer;
  if (doc.AsNode().SelectSingleNode("//Installer", &installer) != S_OK || !installer) {
    return VersionFileError::kNoInstaller;
  }
  long count = 0;
  if (installer.GetAttributeCount(&count) != S_OK) return VersionFileError::kNoNodeMap;
  XmlNode attribute;
  if (installer.GetAttribute(0, &attribute) != S_OK || !attribute) return VersionFileError::kNoAttribute;
  const std::string value = attribute.NodeValue();

  int parts[3] = {0, 0, 0};
  size_t start = 0;
  // For "2.0.15" start runs 0, 2, 4. For "2.1" it reaches 4, past the size of 3, so the build
  // stays 0. After a trailing dot start equals the size, where substr still yields an empty part,
  // read as 0. A fourth part is ignored.
  for (int i = 0; i < 3 && start <= value.size(); ++i) {
    size_t dot = value.find('.', start);
    if (dot == std::string::npos) dot = value.size();
    parts[i] = DecimalToInt(std::string_view(value).substr(start, dot - start));
    start = dot + 1;
  }
  latest->major = parts[0];
  latest->minor = parts[1];
  latest->build = parts[2];
  return VersionFileError::kNone;
}

int CompareProgramVersion(const ProgramVersion& latest, const ProgramVersion& running) {
  if (latest.major != running.major) return latest.major > running.major ? 1 : 0;
  if (latest.minor != running.minor) return latest.minor > running.minor ? 1 : 0;
  return latest.build > running.build ? 1 : 0;
}

std::string DownloadLinkXPath(const ProgramVersion& version) {
  // The numbers are written back in plain decimal, so a file that says "2.00.15" or "2.1" is
  // searched for ver2.0.15 or ver2.1.0.
  return "//ver" + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.build) + "//DownloadLink";
}

bool ReadDownloadLink(std::string_view document, const ProgramVersion& version, std::string* link) {
  XmlDocument doc;
  if (!Load(document, &doc)) return false;
  XmlNode node;
  if (doc.AsNode().SelectSingleNode(DownloadLinkXPath(version), &node) != S_OK || !node) return false;
  *link = node.Text();
  return true;
}

std::string DefaultInstallerFileName(const ProgramVersion& version) {
  return "Zelnor Windows Server Installer_" + std::to_string(version.major) + "." + std::to_string(version.minor) +
         "." + std::to_string(version.build) + ".exe";
}

std::string GetServerUpdateURL() {
  const char* env = std::getenv("ZELNOR_SERVER_UPDATE_URL");
  // A variable that is set but empty still wins over the build's default. The null of an unset one
  // must not reach std::string.
  return env ? std::string(env) : std::string(ZELNOR_SERVER_UPDATE_URL_DEFAULT);
}

}  // namespace zelnor::srv_update
