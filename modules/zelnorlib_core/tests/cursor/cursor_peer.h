// Shared by the cursor tests: wire helpers, display records, and tablets at the far end of real
// loopback connections in their clients' CURSOR slots.
#pragma once

#include <gtest/gtest.h>
#include <lodepng.h>

#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core_test_util.h"
#include "sysinfo/sysinfo.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_display.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_socket.h"

namespace cursor_test {

namespace asio = boost::asio;
namespace plat = zelnor::platform;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using core_test::Eventually;

inline Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline uint32_t LoadU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline int32_t LoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }

inline void SetVersion(const char* name) {
  plat::WinVersionProfile profile;
  ASSERT_TRUE(plat::ProfileForVersion(name, &profile));
  plat::SetSimProfile(profile);
}

struct Rect {
  int32_t x, y;
  uint16_t w, h;
};

inline DispInfoPtr Display(uint16_t index, Rect physical, Rect logical) {
  DispInfoPtr d;
  EXPECT_EQ(ZelnorCore_Display_New(&d), 0);
  d->MonitorIndex = index;
  d->PositionX = physical.x;
  d->PositionY = physical.y;
  d->Width = physical.w;
  d->Height = physical.h;
  d->lx = logical.x;
  d->ly = logical.y;
  d->lw = logical.w;
  d->lh = logical.h;
  return d;
}
inline DispInfoPtr Display(uint16_t index, Rect r) { return Display(index, r, r); }

// A tablet at the far end of a loopback connection in its client's CURSOR slot.
struct Tablet {
  asio::io_context io;
  tcp::socket far{io};
  ClientPtr client;
};

struct Packet {
  uint16_t minor = 0;
  Bytes bytes;  // header included
  Bytes payload() const { return Bytes(bytes.begin() + 10, bytes.end()); }
};

inline std::unique_ptr<Tablet> NewTablet(const DispInfoPtr& display, int32_t page) {
  auto t = std::make_unique<Tablet>();
  tcp::acceptor acceptor(t->io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto near = std::make_shared<TcpSocket>(Global.Io->IoVelmarPortService);
  near->connect(acceptor.local_endpoint());
  acceptor.accept(t->far);
  ConnectionPtr connection;
  EXPECT_EQ(ZelnorCore_Socket_ConnectionNew(&connection), 0);
  connection->Socket = near;
  connection->ClientSocketType = VELMAR_PORT_TYPE_CURSOR;
  EXPECT_EQ(ZelnorCore_Client_New(&t->client), 0);
  t->client->ClientConnectionArray[VELMAR_PORT_TYPE_CURSOR].store(connection);
  t->client->DispInfo.store(display);
  t->client->ClientScreenPage = page;
  t->client->ClientState = CLIENT_STATE_CONNECTED;
  ZelnorCore_Client_Add(t->client);
  return t;
}

// The next packet the tablet received; false when none came within the limit.
inline bool Next(Tablet& t, Packet* out, std::chrono::milliseconds limit = 10s) {
  if (!Eventually([&] { return t.far.available() >= 10; }, limit)) return false;
  out->bytes.assign(10, 0);
  asio::read(t.far, asio::buffer(out->bytes));
  out->minor = uint16_t(out->bytes[4] | out->bytes[5] << 8);
  const uint32_t length = LoadU32(&out->bytes[6]);
  if (length > 1000000) return false;
  out->bytes.resize(10 + length);
  asio::read(t.far, asio::buffer(out->bytes.data() + 10, length));
  return true;
}

// Packets that arrive within the window (for "nothing more" checks).
inline std::vector<Packet> Drain(Tablet& t, std::chrono::milliseconds window) {
  std::vector<Packet> out;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    Packet p;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (Next(t, &p, left.count() > 0 ? left : 1ms)) out.push_back(p);
  }
  return out;
}

// Waits for exactly these packet bytes, dropping others (the repeats of an earlier packet that
// may still come while the thread settles).
inline bool Arrives(Tablet& t, const Bytes& want, std::chrono::milliseconds limit = 10s) {
  return Eventually(
      [&] {
        Packet p;
        return Next(t, &p, 100ms) && p.bytes == want;
      },
      limit);
}

inline Bytes Position(uint8_t inside, int32_t x, int32_t y, uint32_t kind) {
  return Join({{0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0x0D, 0, 0, 0, inside}, U32(uint32_t(x)), U32(uint32_t(y)),
               U32(kind)});
}

// Decoded PNG of an image packet, which must be stored as 32 x 32 8-bit RGBA.
inline Bytes DecodePng(const Bytes& payload, uint32_t n) {
  // IHDR: width and height at 16 and 20, bit depth 24, colour type 25 (6: RGBA).
  EXPECT_GE(n, 26u);
  if (n >= 26) {
    EXPECT_EQ(payload[17 + 24], 8) << "bit depth";
    EXPECT_EQ(payload[17 + 25], 6) << "colour type";
  }
  unsigned char* out = nullptr;
  unsigned w = 0, h = 0;
  EXPECT_EQ(lodepng_decode32(&out, &w, &h, payload.data() + 17, n), 0u);
  EXPECT_EQ(w, 32u);
  EXPECT_EQ(h, 32u);
  Bytes rgba(out, out + (out ? size_t(w) * h * 4 : 0));
  std::free(out);
  return rgba;
}


}  // namespace cursor_test
