// For tests of what reaches the virtual HID bus: the bytes of the tablet's input payloads and
// of the reports they should become, and a bus host in the test's own process with a handle on
// it.
#pragma once

#include <gtest/gtest.h>
#include <nxvdrbus/nxvdrbus.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "nxvdrbus_host.h"

namespace bus_test {

using Bytes = std::vector<uint8_t>;

inline Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Payloads the tablet sends.
inline Bytes ApMouse(uint8_t left, uint8_t right, uint16_t x, uint16_t y) {
  return Join({{left, right}, U16(x), U16(y)});
}
struct Contact {
  uint8_t p0 = 0, p1 = 0;
  uint16_t x = 0, y = 0;
};
inline Bytes Touch(uint16_t screen, uint8_t count, Contact a, Contact b = {}) {
  return Join({U16(screen), {count, a.p0, a.p1}, U16(a.x), U16(a.y), {b.p0, b.p1}, U16(b.x), U16(b.y)});
}

// The expected bus reports.
inline Bytes ApReport(uint8_t buttons, uint16_t x, uint16_t y) {
  return Join({{2, 0, 0, 0, 3, buttons}, U16(x), U16(y)});
}
inline Bytes TouchReport(Contact a, Contact b, uint8_t count) {
  return Join({{4, 0, 0, 0, 1, a.p0, a.p1}, U16(a.x), U16(a.y), {b.p0, b.p1}, U16(b.x), U16(b.y), {count}});
}
inline Bytes KeyReport(uint8_t modifiers, Bytes keys) {
  keys.resize(6);
  return Join({{3, 0, 0, 0, modifiers, 0}, keys});
}

// Starts a bus host in this process, recording only (display empty) or turning the reports into
// input on that X display, and opens a handle on it (*handle, -1 on failure).
inline ::testing::AssertionResult StartBusHost(const std::string& display, std::unique_ptr<nxvdrbus::BusHost>* host,
                                               intptr_t* handle) {
  *handle = -1;
  nxvdrbus::HostOptions options;
  options.useX = !display.empty();
  options.display = display;
  *host = nxvdrbus::BusHost::Start(options);
  if (!*host) return ::testing::AssertionFailure() << "the bus host did not start";
  if (options.useX && !(*host)->Injecting()) return ::testing::AssertionFailure() << "the bus host has no X input";
  *handle = NXVDRBusOpenDevice();
  if (*handle == -1) return ::testing::AssertionFailure() << "the bus does not open";
  return ::testing::AssertionSuccess();
}

}  // namespace bus_test
