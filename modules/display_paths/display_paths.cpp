/*
 * Walks the display paths a provider reports, logs each one field by field, and looks for a source
 * that no active path uses. QVCheckPrimaryHasFreeSources drives the work: it empties the two
 * global arrays, queries the paths and hands them one by one to DumpPathInfo, which logs a path
 * and records its source and target. The search for a free source then runs over those records,
 * not over the paths. Names travel as UTF-8 from the provider, as fixed UTF-16 fields in the
 * records and as wide text in the log.
 */
#include "display_paths.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <string>

#include "zelnor/utf16.h"

using zelnor::platform::DisplayConfigFunction;
using zelnor::platform::DisplayConfigPath;
using zelnor::platform::DisplayProvider;

// DumpPathInfo appends here and QVCheckPrimaryHasFreeSources reads the result, so the contents
// outlive the call. A direct call to DumpPathInfo adds to what an earlier check left.
std::vector<__QV_SOURCE_MODE_INFO> g_arrSourceModeInfo;
std::vector<__QV_TARGET_MODE_INFO> g_arrTargetModeInfo;

namespace {

// UTF-8 into a zero-terminated UTF-16 field, cut at a whole character when it is too long.
void CopyName(const std::string& in, char16_t (&out)[kQvNameChars]) {
  const std::u16string units = zelnor::Utf8ToUtf16(in);
  // One unit stays reserved for the terminating zero, so out[n] below is inside the field even for
  // the longest name.
  size_t n = std::min(units.size(), static_cast<size_t>(kQvNameChars - 1));
  // Never the first half of a pair without its second.
  if (n > 0 && n < units.size() && zelnor::IsHighSurrogate(units[n - 1])) --n;
  std::copy(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n), out);
  out[n] = 0;
}

// A UTF-16 field as the log's wide text.
std::wstring Wide(const char16_t* s) {
  std::wstring w;
  // The bound ends the loop for a field that has no zero in it.
  for (size_t i = 0; i < kQvNameChars && s[i]; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < kQvNameChars && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i
      // skips the second half, which is already used up.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    // Half a pair on its own passes through unchanged. One element per character relies on a
    // wchar_t of 32 bits.
    w.push_back(static_cast<wchar_t>(c));
  }
  return w;
}

// One line through the caller's log: wide printf of the C library ("%ls" a wide string).
void Line(const DisplayPathLog& log, const char* function, bool failure, const wchar_t* format, ...) {
  wchar_t text[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vswprintf(text, sizeof text / sizeof text[0], format, args);
  va_end(args);
  // vswprintf returns a negative number when the text does not fit, not the length it would have
  // needed. The zero in the last element bounds the string that log receives.
  if (n < 0) text[sizeof text / sizeof text[0] - 1] = 0;
  log(function, failure, text);
}

// Both macros expect a variable named log in the calling scope.
#define DUMP_LOG(...) Line(log, "DumpPathInfo", false, __VA_ARGS__)
#define CHECK_LOG(...) Line(log, "QVCheckPrimaryHasFreeSources", true, __VA_ARGS__)

}  // namespace

void DumpPathInfo(DisplayProvider& provider, const DisplayConfigPath& path, const DisplayPathLog& log) {
  if (!provider.HasConfigFunction(DisplayConfigFunction::GetDeviceInfo) ||
      !provider.HasConfigFunction(DisplayConfigFunction::Query))
    return;

  DUMP_LOG(L"[[========================================================");
  DUMP_LOG(L"sourceInfo.adapterId:\t0x%08x", path.adapterIdLow);
  DUMP_LOG(L"sourceInfo.id:\t\t\t0x%08x", path.sourceId);
  DUMP_LOG(L"sourceInfo.modeInfoIdx:\t0x%08x", path.sourceModeInfoIdx);
  DUMP_LOG(L"sourceInfo.statusFlags:\t0x%08x", path.sourceStatusFlags);

  __QV_SOURCE_MODE_INFO source;
  source.adapterId = {path.adapterIdLow, path.adapterIdHigh};
  source.id = path.sourceId;
  source.modeInfoIdx = path.sourceModeInfoIdx;
  source.statusFlags = path.sourceStatusFlags;
  // The provider's answer only decides whether the name is used; the text itself is read from
  // path. A refused name does not keep the source out of the array.
  if (provider.ConfigDeviceInfo(path, zelnor::platform::kConfigGetAdapterName) == 0) {
    CopyName(path.adapterDevicePath, source.adapterDevicePath);
    DUMP_LOG(L"GET_ADAPTER_NAME, adapterDevicePath:\t%ls", Wide(source.adapterDevicePath).c_str());
  }
  if (provider.ConfigDeviceInfo(path, zelnor::platform::kConfigGetSourceName) == 0) {
    CopyName(path.sourceName, source.viewGdiDeviceName);
    DUMP_LOG(L"GET_SOURCE_NAME, viewGdiDeviceName:\t%ls", Wide(source.viewGdiDeviceName).c_str());
  }
  // A source shared by several paths is kept once, with the fields of the first path that named
  // it; later paths are still logged.
  if (std::none_of(g_arrSourceModeInfo.begin(), g_arrSourceModeInfo.end(),
                   [&](const __QV_SOURCE_MODE_INFO& s) { return s.id == source.id; }))
    g_arrSourceModeInfo.push_back(source);

  DUMP_LOG(L"==========================================================");
  // Gives %08x the unsigned value it expects and keeps the bits: -1 is logged as 0xffffffff.
  const auto u32 = [](int32_t v) { return static_cast<uint32_t>(v); };
  __QV_TARGET_MODE_INFO target;
  target.adapterId = {path.adapterIdLow, path.adapterIdHigh};
  target.id = path.targetId;
  target.modeInfoIdx = path.targetModeInfoIdx;
  target.outputTechnology = u32(path.outputTechnology);
  target.rotation = u32(path.rotation);
  target.scaling = u32(path.scaling);
  target.refreshRate = {path.refreshNumerator, path.refreshDenominator};
  target.scanLineOrdering = path.scanLineOrdering;
  target.targetAvailable = path.targetAvailable ? 1 : 0;
  target.statusFlags = path.targetStatusFlags;
  DUMP_LOG(L"targetInfo.adapterId:\t0x%08x", target.adapterId.LowPart);
  DUMP_LOG(L"targetInfo.id:\t\t\t0x%08x", target.id);
  DUMP_LOG(L"targetInfo.modeInfoIdx:\t0x%08x", target.modeInfoIdx);
  DUMP_LOG(L"targetInfo.outputTechnology:\t0x%08x", target.outputTechnology);
  DUMP_LOG(L"targetInfo.rotation:\t\t0x%08x", target.rotation);
  DUMP_LOG(L"targetInfo.scaling:\t\t0x%08x", target.scaling);
  // The line shows the numerator alone, while the record keeps both parts: 60000/1001 appears as
  // 0x0000ea60.
  DUMP_LOG(L"targetInfo.refreshRate:\t0x%08x", target.refreshRate.Numerator);
  DUMP_LOG(L"targetInfo.scanLineOrdering:\t0x%08x", target.scanLineOrdering);
  DUMP_LOG(L"targetInfo.statusFlags:\t0x%08x", target.statusFlags);
  DUMP_LOG(L"targetInfo.targetAvailable:\t0x%08x", static_cast<uint32_t>(target.targetAvailable));

  if (provider.ConfigDeviceInfo(path, zelnor::platform::kConfigGetTargetName) == 0) {
    target.nameFlags = path.targetNameFlags;
    target.nameOutputTechnology = u32(path.outputTechnology);
    target.edidManufactureId = path.edidManufactureId;
    target.edidProductCodeId = path.edidProductCodeId;
    target.connectorInstance = path.connectorInstance;
    CopyName(path.monitorFriendlyName, target.monitorFriendlyDeviceName);
    CopyName(path.monitorDevicePath, target.monitorDevicePath);
    // The three flags are bits 0, 1 and 2 of one word: a value of 5 logs 1, 0 and 1.
    DUMP_LOG(L"GET_TARGET_NAME, flags.friendlyNameFromEdid:\t0x%08x", target.nameFlags & 1u);
    DUMP_LOG(L"GET_TARGET_NAME, flags.friendlyNameForced:\t0x%08x", (target.nameFlags >> 1) & 1u);
    DUMP_LOG(L"GET_TARGET_NAME, flags.edidIdsValid:\t0x%08x", (target.nameFlags >> 2) & 1u);
    DUMP_LOG(L"GET_TARGET_NAME, outputTechnology:\t0x%08x", target.nameOutputTechnology);
    DUMP_LOG(L"GET_TARGET_NAME, edidManufactureId:\t0x%08x", static_cast<uint32_t>(target.edidManufactureId));
    DUMP_LOG(L"GET_TARGET_NAME, edidProductCodeId:\t0x%08x", static_cast<uint32_t>(target.edidProductCodeId));
    DUMP_LOG(L"GET_TARGET_NAME, connectorInstance:\t0x%08x", target.connectorInstance);
    DUMP_LOG(L"GET_TARGET_NAME, monitorFriendlyDeviceName:\t%ls", Wide(target.monitorFriendlyDeviceName).c_str());
    DUMP_LOG(L"GET_TARGET_NAME, monitorDevicePath:\t%ls", Wide(target.monitorDevicePath).c_str());
  }
  // The preferred size goes to the log only, not into the target record. Each number appears in
  // hex and decimal, so 1920 reads 0x00000780 (1920).
  if (provider.ConfigDeviceInfo(path, zelnor::platform::kConfigGetTargetPreferredMode) == 0) {
    DUMP_LOG(L"GET_TARGET_PREFERRED_MODE, width:\t0x%08x (%d)", u32(path.preferredWidth), path.preferredWidth);
    DUMP_LOG(L"GET_TARGET_PREFERRED_MODE, height:\t0x%08x (%d)", u32(path.preferredHeight), path.preferredHeight);
  }
  if (std::none_of(g_arrTargetModeInfo.begin(), g_arrTargetModeInfo.end(),
                   [&](const __QV_TARGET_MODE_INFO& t) { return t.id == target.id; }))
    g_arrTargetModeInfo.push_back(target);

  DUMP_LOG(L"flags: 0x%08x", path.pathFlags);
  DUMP_LOG(L"========================================================]]\n");
}

BOOL QVCheckPrimaryHasFreeSources(DisplayProvider& provider, char16_t* buffer, const DisplayPathLog& log) {
  // Emptied before the first check that can fail, so an early return leaves no records of a
  // previous query behind.
  g_arrSourceModeInfo.clear();
  g_arrTargetModeInfo.clear();
  if (!provider.HasConfigFunction(DisplayConfigFunction::GetBufferSizes) ||
      !provider.HasConfigFunction(DisplayConfigFunction::Query) ||
      !provider.HasConfigFunction(DisplayConfigFunction::Set))
    return 0;

  uint32_t pathCount = 0, modeCount = 0;
  // The path count only sizes the reservation; the loop below goes by what QueryConfig delivers. A
  // failure here returns without a log line, unlike a failed query.
  if (provider.ConfigBufferSizes(false, &pathCount, &modeCount) != 0) return 0;
  std::vector<DisplayConfigPath> paths;
  paths.reserve(pathCount);
  if (int r = provider.QueryConfig(false, &paths); r != 0) {
    CHECK_LOG(L"QueryDisplayConfig error, ret: %d", r);
    return 0;
  }
  if (paths.empty()) {
    CHECK_LOG(L"pathInfoCnt: %d", 0);
    return 0;
  }
  for (const DisplayConfigPath& p : paths) DumpPathInfo(provider, p, log);
  // Paths can exist and still leave no record: DumpPathInfo returns at once when the provider
  // lacks GetDeviceInfo, which is not among the functions checked above.
  if (g_arrSourceModeInfo.empty()) {
    CHECK_LOG(L"g_arrSourceModeInfo : %d", static_cast<int>(g_arrSourceModeInfo.size()));
    return 0;
  }
  for (const __QV_SOURCE_MODE_INFO& s : g_arrSourceModeInfo) {
    // Records are tried in the order the paths came: with the first source in use and the second
    // not, the second one's adapter is reported.
    if (s.statusFlags & zelnor::platform::kSourceInUse) continue;
    // A null buffer asks for the answer alone. Otherwise the whole field is copied, however short
    // the name, so the buffer must have room for all of it.
    if (buffer) std::memcpy(buffer, s.adapterDevicePath, sizeof s.adapterDevicePath);
    return 1;
  }
  return 0;
}
