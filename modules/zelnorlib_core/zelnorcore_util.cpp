// Small services of the core: Windows version tests, computer name, names for the log.
#include <algorithm>
#include <cstring>
#include <string>

#include "sysinfo/sysinfo.h"
#include "zelnorcore.h"
#include "zelnorcore_error.h"

using zelnor::platform::GetSysInfo;

// Answers questions about the Windows version, fetches the computer name and turns numeric codes
// into fixed names for the log. The version functions all rest on one "at least" test of the
// system info object, and the full version query climbs from the reported version by repeating
// that test. The name converters share one fallback: a code they don't know is logged as a warning
// and yields an INVALID_ name, so a caller gets text for unknown codes too. Nothing here keeps
// state between calls.
bool verifyOsVersion(uint32_t major, uint32_t minor) {
  // The emulated version test cannot fail the way VerifyVersionInfo can, so there is no
  // error besides "older" to report here.
  return GetSysInfo().IsAtLeast(major, minor);
}

// Both pointers are written without a null check, and they are written even when the result is
// false, which happens only if the major version ends up 0.
bool queryOsVersion(uint32_t* major, uint32_t* minor) {
  const auto profile = GetSysInfo().Version();
  uint32_t mj = profile.reportedMajor, mn = profile.reportedMinor;
  // The plain query is capped on newer Windows; probe upwards for the true version.
  while (verifyOsVersion(mj + 1, 0)) {
    // Each step up in major restarts minor at 0, because the loop below can only raise it. A
    // reported 6.2 on a true 10.0 climbs through 7, 8 and 9 to 10, then stays at 10.0 as 10.1
    // fails; a kept minor of 2 would give 10.2.
    ++mj;
    mn = 0;
  }
  while (verifyOsVersion(mj, mn + 1)) ++mn;
  *major = mj;
  *minor = mn;
  return mj != 0;
}

// The major version is fixed at 6, so minor 2 asks for 6.2 or later, and a 10.0 system passes
// whatever the minor.
bool verifyOsVersionOrGreater(uint32_t minor) { return GetSysInfo().IsAtLeast(6, minor, 0, 0); }

int ZelnorCore_GetComputerName(char* destination) {
  const std::string name = GetSysInfo().ComputerName();
  if (name.empty()) {
    DBGOUT(DBG_GENERAL, DBG_ERR, L"GetComputerNameA fail");
    return ZELNOR_ERROR_GENERAL;
  }
  // Copies at most 128 bytes and adds no terminator: a 10-character name writes 10 bytes and
  // leaves the rest of the destination as it was. The caller provides room for 128 bytes; on
  // failure nothing is written.
  std::memcpy(destination, name.data(), std::min<size_t>(name.size(), 128));
  return 0;
}

namespace {

// Logs the value and hands the same name back, so a converter can report and return in one
// statement. The callers pass string literals, so the pointer stays valid after the return.
const char* Unknown(const char* name, int value) {
  DbgOut(DBG_DISP, DBG_WARN, "ZelnorCore_Convert", __LINE__, 0,
         L"Failed to convert. return default error. (%S => %d)", name, value);
  return name;
}

}  // namespace

const char* ZelnorCore_Convert_NOTI_TYPE_to_STRING(int type) {
  // There is no default case: an unlisted value drops out of the switch to the fallback below.
  switch (type) {
    case ZELNOR_NOTI_TYPE_INITIALIZE: return "ZELNOR_NOTI_TYPE_INITIALIZE";
    case ZELNOR_NOTI_TYPE_USB: return "ZELNOR_NOTI_TYPE_USB";
    case ZELNOR_NOTI_TYPE_GOOGLE: return "ZELNOR_NOTI_TYPE_GOOGLE";
    case ZELNOR_NOTI_TYPE_OPTION: return "ZELNOR_NOTI_TYPE_OPTION";
    case ZELNOR_NOTI_TYPE_MAX: return "ZELNOR_NOTI_TYPE_MAX";
    case ZELNOR_NOTI_TYPE_UNKNOWN: return "ZELNOR_NOTI_TYPE_UNKNOWN";
  }
  return Unknown("INVALID_NOTI_TYPE", type);
}

const char* ZelnorCore_Convert_NOTI_SUBTYPE_to_STRING(int subtype) {
  switch (subtype) {
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_START: return "ZELNOR_NOTI_SUBTYPE_INITIALIZE_START";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP: return "ZELNOR_NOTI_SUBTYPE_INITIALIZE_STOP";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION: return "ZELNOR_NOTI_SUBTYPE_INITIALIZE_CONFIRMATION";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE: return "ZELNOR_NOTI_SUBTYPE_INITIALIZE_SETDEVICE";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED: return "ZELNOR_NOTI_SUBTYPE_INITIALIZE_SCREEN_MODE_CHANGED";
    case ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES: return "ZELNOR_NOTI_SUBTYPE_INITIALIZE_NOT_EXIST_ITUNES";
    case ZELNOR_NOTI_SUBTYPE_ERROR_SOUND: return "ZELNOR_NOTI_SUBTYPE_ERROR_SOUND";
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS: return "ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS";
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR: return "ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR";
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS: return "ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS";
    case ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR: return "ZELNOR_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR";
    case ZELNOR_NOTI_SUBTYPE_USB_ATTACHED: return "ZELNOR_NOTI_SUBTYPE_USB_ATTACHED";
    case ZELNOR_NOTI_SUBTYPE_USB_DETACHED: return "ZELNOR_NOTI_SUBTYPE_USB_DETACHED";
    case ZELNOR_NOTI_SUBTYPE_USB_MAX: return "ZELNOR_NOTI_SUBTYPE_USB_MAX";
    case ZELNOR_NOTI_SUBTYPE_CONNECT_ERROR: return "ZELNOR_NOTI_SUBTYPE_CONNECT_ERROR";
    case ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND: return "ZELNOR_NOTI_SUBTYPE_OPTION_CHANGED_VIRTUALEXTEND";
    case ZELNOR_NOTI_SUBTYPE_MAX: return "ZELNOR_NOTI_SUBTYPE_MAX";
    case ZELNOR_NOTI_SUBTYPE_UNKNOWN: return "ZELNOR_NOTI_SUBTYPE_UNKNOWN";
  }
  return Unknown("INVALID_NOTI_SUBTYPE", subtype);
}

const char* ZelnorCore_Convert_VELMAR_MAJOR_TYPE_to_STRING(int major) {
  // A negative value must not reach the cast, where -1 would become 4294967295; it goes straight
  // to the fallback.
  if (major >= 0)
    if (const char* name = VelmarMajorTypeName(static_cast<unsigned>(major))) return name;
  return Unknown("INVALID_MAJOR_TYPE", major);
}

// The names are padded with spaces to 25 characters, the length of the longest, so log columns
// line up. Comparing a result with the unpadded name fails; the fallback name has 27 characters.
const char* ZelnorCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(int networkType) {
  switch (networkType) {
    case CLIENT_NETWORK_WIFI: return "CLIENT_NETWORK_WIFI      ";
    case CLIENT_NETWORK_ITUNES_USB: return "CLIENT_NETWORK_ITUNES_USB";
    case CLIENT_NETWORK_ADB_USB: return "CLIENT_NETWORK_ADB_USB   ";
    case CLIENT_NETWORK_QVZNSDK: return "CLIENT_NETWORK_QVZNSDK   ";
    case CLIENT_NETWORK_GOOGLE: return "CLIENT_NETWORK_GOOGLE    ";
  }
  return Unknown("INVALID_CLIENT_NETWORK_TYPE", networkType);
}

const char* ZelnorCore_Convert_VELMAR_MINOR_TYPE_to_STRING(int major, int minor) {
  // A negative minor becomes a huge one: outside every family, so "NO MINOR TYPE".
  if (major >= 0)
    if (const char* name = VelmarMinorTypeName(static_cast<unsigned>(major), static_cast<unsigned>(minor)))
      return name;
  return Unknown("INVALID_MINOR_TYPE", major);
}

int ZelnorCore_Convert_ZELNOR_ERROR_to_VELMAR_ERROR(int error) { return VelmarErrorFromZelnorError(error); }
