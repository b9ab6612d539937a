// One record per display source and per display target, as the display-configuration dump
// collects them. The tray program and the standalone server keep the same records.
#pragma once

#include <cstdint>

inline constexpr int kQvNameChars = 1024;

// An adapter's locally unique id.
struct __QV_LUID {
  uint32_t LowPart = 0;
  int32_t HighPart = 0;
};

struct __QV_RATIONAL {
  uint32_t Numerator = 0;
  uint32_t Denominator = 0;
};

struct __QV_SOURCE_MODE_INFO {
  __QV_LUID adapterId;
  uint32_t id = 0;
  uint32_t modeInfoIdx = 0;
  uint32_t statusFlags = 0;  // bit 0: a path uses the source
  char16_t viewGdiDeviceName[kQvNameChars] = {};
  char16_t adapterDevicePath[kQvNameChars] = {};
};

struct __QV_TARGET_MODE_INFO {
  __QV_LUID adapterId;
  uint32_t id = 0;
  uint32_t modeInfoIdx = 0;
  uint32_t outputTechnology = 0;
  uint32_t rotation = 0;
  uint32_t scaling = 0;
  __QV_RATIONAL refreshRate;
  uint32_t scanLineOrdering = 0;
  int32_t targetAvailable = 0;
  uint32_t statusFlags = 0;
  uint32_t nameFlags = 0;  // bit 0 friendly name from EDID, bit 1 forced, bit 2 EDID ids valid
  uint32_t nameOutputTechnology = 0;
  uint16_t edidManufactureId = 0;
  uint16_t edidProductCodeId = 0;
  uint32_t connectorInstance = 0;
  char16_t monitorFriendlyDeviceName[kQvNameChars] = {};
  char16_t monitorDevicePath[kQvNameChars] = {};
};
