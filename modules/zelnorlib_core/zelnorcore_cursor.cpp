// The cursor thread: the PC's pointer, in place and in shape, to every tablet showing its display.
#include "zelnorcore_cursor.h"

#include <dbgout/dbgout.h>
#include <lodepng.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "shm/shm.h"
#include "zelnorcore.h"
#include "zelnorcore_capture.h"
#include "zelnorcore_client.h"
#include "zelnorcore_cursor_part.h"
#include "zelnorcore_display.h"
#include "zelnorcore_event.h"
#include "zelnorcore_global.h"
#include "zelnorcore_error.h"
#include "zelnorcore_send.h"

namespace {

namespace cur = zelnor::platform::cursor;
namespace plat = zelnor::platform;
using Clock = std::chrono::steady_clock;

// Packet offsets below count from the payload, which starts this many bytes into the buffer;
// SetPacketHead's offsets count from the buffer's start.
constexpr size_t kHeaderBytes = sizeof(VELMAR_HEADER);
// The point is off every tablet: looked at again after this.
constexpr uint64_t kIdleUs = 50000;
// Pause when the pointer rests on a tablet's display and nothing new has to be sent.
constexpr uint64_t kUnchangedUs = 40000;
// Time given to the display outputs after their refresh before the secure desktop is declared
// over.
constexpr uint64_t kSecureDesktopOffUs = 1000000;
// Slack in pixels on each side of a display, so that a pointer at the very edge still counts as on
// it.
constexpr int32_t kMargin = 10;
// The PNG, its head and the trailing byte must fit the packet buffer.
constexpr size_t kMaxPngBytes = ZELNOR_CURSOR_PACKET_BYTES - kHeaderBytes - sizeof(VelmarCursorImage) - 1;
// A source that could not be made (X unreachable) is tried again at most this often.
constexpr auto kSourceRetry = std::chrono::seconds(1);

using zelnor_cursor::CursorPart;
using zelnor_cursor::kPollUs;
using zelnor_cursor::Part;

// The caller holds Part().sourceMutex. Returns null while there is no source, either because
// making one has just failed or because the last try is less than kSourceRetry old; callers treat
// that as an unreadable cursor.
cur::CursorSource* SourceLocked() {
  CursorPart& p = Part();
  if (!p.source) {
    const Clock::time_point now = Clock::now();
    // sourceEverTried tells "not tried yet" from a real time in sourceTried, so the first call
    // goes ahead at once.
    if (p.sourceEverTried && now - p.sourceTried < kSourceRetry) return nullptr;
    p.sourceEverTried = true;
    p.sourceTried = now;
    p.source = cur::CreateCursorSource();
  }
  return p.source.get();
}

// GetCursorInfo: 0, or negative when the cursor cannot be read.
int ReadCursor(ZELNOR_CURSOR_INFO* info) {
  // The mutex covers both the making of the source and the read. It is released on return, so a
  // later ReadHotspot or ReadImage takes it again and has to check that the source still exists.
  std::lock_guard<std::mutex> lock(Part().sourceMutex);
  cur::CursorSource* source = SourceLocked();
  if (!source) return cur::kCursorError;
  cur::CursorState state;
  const int rc = source->Read(&state);
  // On failure info is left unwritten; callers must not use its fields after a non-zero result.
  if (rc != 0) return rc;
  info->flags = state.flags;
  info->hCursor = state.handle;
  info->x = state.x;
  info->y = state.y;
  return 0;
}

// GetIconInfo's hot spot of the cursor just read: false when it is not known.
bool ReadHotspot(int* xhot, int* yhot) {
  // Makes no source of its own: a hot spot only has a meaning after a ReadCursor, which would have
  // made one.
  std::lock_guard<std::mutex> lock(Part().sourceMutex);
  return Part().source && Part().source->Hotspot(xhot, yhot) == 0;
}

// Like ReadHotspot, relies on an earlier ReadCursor and does not create the source.
int ReadImage(cur::CursorImage* image) {
  std::lock_guard<std::mutex> lock(Part().sourceMutex);
  if (!Part().source) return cur::kCursorNoImage;
  return Part().source->Image(image);
}

// Clearing sourceEverTried as well lets the next ReadCursor make a new source at once instead of
// waiting out kSourceRetry.
void DropSource() {
  std::lock_guard<std::mutex> lock(Part().sourceMutex);
  Part().source.reset();
  Part().sourceEverTried = false;
}

void Pause(uint64_t us) { ZelnorCore_MicroSleep(us); }

// Copies byte by byte because fields lie at odd offsets (1, 5, 9, 13 in the payload, 18 and 22 in
// a BMP), where a direct pointer cast would be undefined. The value is taken in the machine's byte
// order.
template <class T>
T Load(const uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
// The counterpart of Load. T is spelled out at each call, since it alone decides how many bytes
// are written.
template <class T>
void Store(uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// Never destroyed, for the same reason as the part's state.
plat::SharedObjects& Objects() {
  // The static is set up once even if several threads arrive together, and release() gives up
  // ownership so that no destructor runs at exit.
  static plat::SharedObjects* objects = plat::CreateSharedObjects().release();
  return *objects;
}

// Whether the point has to be converted from the display's logical rectangle. A display the
// monitor enumeration did not match has no logical size: nothing to convert from.
bool NeedsConversion(const _DISP_INFO& d) {
  if (d.lw <= 0 || d.lh <= 0) return false;
  // A display 2560 pixels wide with a logical width of 1280 needs scaling; one with equal sizes
  // keeps the point as it is.
  return d.Width != d.lw || d.Height != d.lh;
}

// Casting a NaN or an out-of-range float to int32_t is undefined, so those cases are settled
// before the cast. Values in range are cut towards zero: 10.9 gives 10 and -10.9 gives -10.
int32_t ClampToInt32(float v) {
  // Only NaN differs from itself.
  if (!(v == v)) return 0;
  // 2147483520 is the largest float below 2^31, the next one being 2^31 itself, which no longer
  // fits an int32_t.
  if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The connection cursor packets go on: the CURSOR slot, a tunnel client's control stream.
ConnectionPtr CursorConnection(const _CLIENT_CONTEXT& client) {
  // Either slot may be empty; SendToClients skips the client then.
  return client.ClientNetworkType == CLIENT_NETWORK_GOOGLE ? client.TunnelStream[0].load()
                                                           : client.ClientConnectionArray[VELMAR_PORT_TYPE_CURSOR].load();
}

// The built packet to every tablet whose display the point is on, or was on.
void SendToClients(uint8_t* packet, int32_t desktopX, int32_t desktopY) {
  uint8_t* payload = packet + kHeaderBytes;
  std::vector<ClientPtr> clients;
  {
    // The list is copied so that the mutex is not held during the sends below.
    std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
    clients = Global.ClientContextList;
  }
  for (const ClientPtr& client : clients) {
    if (client->ClientState != CLIENT_STATE_CONNECTED) continue;
    // Loaded once, so that the whole calculation uses one display even if another thread changes
    // the slot meanwhile.
    const DispInfoPtr own = client->DispInfo.load();
    if (!own) continue;
    // A client showing the whole desktop has no single scale, so the display under the point
    // supplies it. When the point is on no display, the client is skipped and its CursorFlag stays
    // as it was.
    const DispInfoPtr target =
        own->MonitorIndex == ZELNOR_TOTAL_SCREEN_INDEX ? ZelnorCore_Display_Find(desktopX, desktopY) : own;
    if (!target) continue;
    const ConnectionPtr connection = CursorConnection(*client);
    if (!connection) continue;

    int32_t x = desktopX, y = desktopY;
    if (NeedsConversion(*target)) ZelnorCore_Cursor_LogicalToPhysical(desktopX, desktopY, target, &x, &y);
    const uint8_t inside = ZelnorCore_Cursor_IsInDisplay(x, y, target, false) ? 1 : 0;
    // The origin taken off is that of the client's own display, not of target, so a whole-desktop
    // client gets coordinates within the whole desktop. With own at 1920 a point at 2000 is sent
    // as 80. Unsigned arithmetic makes an overflow wrap instead of being undefined.
    x = static_cast<int32_t>(static_cast<uint32_t>(x) - static_cast<uint32_t>(own->PositionX));
    y = static_cast<int32_t>(static_cast<uint32_t>(y) - static_cast<uint32_t>(own->PositionY));
    // These nine bytes are laid out alike in position and image packets, so they can be rewritten
    // for each client in the one shared buffer without knowing which kind it holds.
    payload[0] = inside;
    Store<int32_t>(payload + 1, x);
    Store<int32_t>(payload + 5, y);
    // CursorFlag holds the inside value of the previous round. A client the pointer has just left
    // therefore gets one more packet, with inside 0, and then none until the pointer returns.
    // Nothing is sent unless the client is on screen page 1.
    if ((inside == 1 || client->CursorFlag == 1) && client->ClientScreenPage == 1)
      ZelnorCore_Socket_SendPacket_Sync(packet, connection, client);
    client->CursorFlag = inside;
  }
}

// Writes only the two header fields that change from packet to packet; the version and major type
// at offsets 0 and 2 are set once when the thread starts.
void SetPacketHead(uint8_t* packet, uint16_t minor, uint32_t length) {
  Store<uint16_t>(packet + 4, minor);
  Store<uint32_t>(packet + 6, length);
}

}  // namespace

// ---- geometry ----

bool ZelnorCore_Cursor_IsInDisplay(int32_t x, int32_t y, const std::shared_ptr<_DISP_INFO>& display, bool logical) {
  // No display counts as outside.
  if (!display) return false;
  const _DISP_INFO& d = *display;
  // 64-bit sums, so that a position near the int32_t limits plus size and margin cannot overflow.
  const int64_t left = logical ? d.lx : d.PositionX;
  const int64_t top = logical ? d.ly : d.PositionY;
  const int64_t width = logical ? d.lw : d.Width;
  const int64_t height = logical ? d.lh : d.Height;
  // Both ends are included: a display at 0 with width 1920 accepts x from -10 to 1930.
  return left - kMargin <= x && x <= left + width + kMargin && top - kMargin <= y && y <= top + height + kMargin;
}

// Scales the point's distance from the logical origin and adds it to the physical one. With lx
// 1920, lw 1280, PositionX 1920 and Width 2560, x = 2000 gives 80 * 2 = 160 and so 2080. The
// outputs are set to the input first, so each early return hands the point back unchanged.
void ZelnorCore_Cursor_LogicalToPhysical(int32_t x, int32_t y, const std::shared_ptr<_DISP_INFO>& display,
                                         int32_t* outX, int32_t* outY) {
  *outX = x;
  *outY = y;
  if (!display || display->MonitorIndex == ZELNOR_TOTAL_SCREEN_INDEX) return;
  const _DISP_INFO& d = *display;
  // Keeps the divisions below from dividing by zero when the display has no logical size.
  if (d.lw <= 0 || d.lh <= 0) return;
  const float rx = static_cast<float>(d.Width) / static_cast<float>(d.lw);
  const float ry = static_cast<float>(d.Height) / static_cast<float>(d.lh);
  // The subtraction is done in 64 bits because two int32_t values far apart would overflow before
  // the conversion to float.
  const float dx = static_cast<float>(int64_t{x} - d.lx) * rx;
  const float dy = static_cast<float>(int64_t{y} - d.ly) * ry;
  *outX = static_cast<int32_t>(static_cast<uint32_t>(d.PositionX) + static_cast<uint32_t>(ClampToInt32(dx)));
  *outY = static_cast<int32_t>(static_cast<uint32_t>(d.PositionY) + static_cast<uint32_t>(ClampToInt32(dy)));
}

// Tells the cursor thread whether the point concerns any started tablet. It converts and tests the
// point as SendToClients does, so the two agree on what is inside.
bool ZelnorCore_Client_IsCursorOnClientDisplay(int32_t x, int32_t y) {
  std::lock_guard<RankedMutex> lock(Global.ClientContextListMutex);
  for (const ClientPtr& client : Global.ClientContextList) {
    if (client->ClientState != CLIENT_STATE_CONNECTED) continue;
    const DispInfoPtr display = client->DispInfo.load();
    if (!display) continue;
    // A whole-desktop client wants the pointer wherever it is, so no rectangle is tested.
    if (display->MonitorIndex == ZELNOR_TOTAL_SCREEN_INDEX) return true;
    int32_t px = x, py = y;
    if (NeedsConversion(*display)) ZelnorCore_Cursor_LogicalToPhysical(x, y, display, &px, &py);
    if (ZelnorCore_Cursor_IsInDisplay(px, py, display, false)) return true;
  }
  return false;
}

// ---- bitmaps ----

int CreateBitmapInfoStruct(int32_t width, int32_t height, uint16_t planes, uint16_t bitsPerPixel,
                           uint8_t* header) {
  // Bits per pixel over all planes, rounded up below to the next standard depth; more than 32 is
  // refused.
  const uint32_t bits = uint32_t{planes} * bitsPerPixel;
  uint16_t depth;
  if (bits <= 1)
    depth = 1;
  else if (bits <= 4)
    depth = 4;
  else if (bits <= 8)
    depth = 8;
  else if (bits <= 16)
    depth = 16;
  else if (bits <= 24)
    depth = 24;
  else if (bits <= 32)
    depth = 32;
  else
    return ZELNOR_ERROR_GENERAL;
  // A negative height is allowed, as it marks a top-down bitmap. The limit of 0x7FFF also keeps
  // the image size in 32 bits: 32767 * 4 * 32767 is 4294705156, just below 2^32.
  if (width <= 0 || height == 0 || width > 0x7FFF || height > 0x7FFF || height < -0x7FFF) return ZELNOR_ERROR_GENERAL;
  const uint32_t rows = static_cast<uint32_t>(height < 0 ? -height : height);
  // Rows are padded to whole 4-byte units: width 5 at 24 bits is 120 bits, which rounds up to 128
  // bits or 16 bytes.
  const uint32_t stride = ((static_cast<uint32_t>(width) * depth + 31) & ~31u) / 8;
  std::memset(header, 0, 40);
  Store<uint32_t>(header + 0, 40);
  Store<int32_t>(header + 4, width);
  Store<int32_t>(header + 8, height);
  Store<uint16_t>(header + 12, planes);
  Store<uint16_t>(header + 14, bitsPerPixel);
  Store<uint32_t>(header + 16, 0);  // BI_RGB
  Store<uint32_t>(header + 20, stride * rows);
  // The number of palette entries, for example 256 at a depth of 8; from 24 bits on the field
  // stays 0.
  if (depth < 24) Store<uint32_t>(header + 32, 1u << depth);
  return 0;
}

// Flattens the cursor onto a fixed background colour and writes it as a 32-bit BMP. The background
// doubles as the transparency key: decodeBMP turns pixels of exactly that colour transparent
// again. The buffer must hold ZELNOR_CURSOR_BMP_BYTES.
int ZelnorCore_Cursor_DrawImageToBmp(const cur::CursorImage& image, uint8_t* out, size_t outBytes) {
  constexpr int kSize = ZELNOR_CURSOR_IMAGE_SIZE;
  if (!out || outBytes < ZELNOR_CURSOR_BMP_BYTES) {
    DBGOUT(DBG_CURSOR, DBG_TRACE, L"GetDIBits fail, %d", static_cast<int>(outBytes));
    return ZELNOR_ERROR_GENERAL;
  }
  // The pixel count is checked against the stated size, as the loops below index by it; negative
  // sizes are refused before the casts would make them huge.
  if (image.width < 0 || image.height < 0 ||
      image.pixels.size() < static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    DBGOUT(DBG_CURSOR, DBG_TRACE, L"DrawIconEx fail, %d", static_cast<int>(image.pixels.size()));
    return ZELNOR_ERROR_GENERAL;
  }
  // The canvas, top down, B G R X, filled with the background.
  uint8_t canvas[kSize][kSize][4];
  for (auto& row : canvas)
    for (auto& px : row) {
      px[0] = px[1] = px[2] = ZELNOR_CURSOR_BACKGROUND;
      px[3] = 0;
    }
  // The cursor at (0, 0), premultiplied colours over the background.
  const int w = image.width < kSize ? image.width : kSize;
  // A larger cursor is cropped at the right and bottom; around a smaller one the background
  // remains.
  const int h = image.height < kSize ? image.height : kSize;
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      // Indexed by the full image width, not by w, so that rows stay aligned when the image is
      // cropped.
      const uint32_t p = static_cast<uint32_t>(image.pixels[static_cast<size_t>(r) * image.width + c]);
      const uint32_t a = p >> 24;
      // Adding 127 rounds to nearest. Alpha 0 gives exactly the background, which the transparency
      // key depends on, and alpha 255 gives 0.
      const uint32_t under = (ZELNOR_CURSOR_BACKGROUND * (255 - a) + 127) / 255;
      const uint32_t colour[3] = {p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF};  // B, G, R
      for (int i = 0; i < 3; ++i) {
        // The colour already carries its alpha, so it is added as it is; the sum is capped because
        // rounding or uneven input could pass 255.
        const uint32_t v = colour[i] + under;
        canvas[r][c][i] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
  }

  uint8_t info[40];
  // The positive height announces bottom-up rows, which is why the copy loop at the end starts
  // with the last canvas row.
  if (CreateBitmapInfoStruct(kSize, kSize, 1, 32, info) != 0) {
    DBGOUT(DBG_CURSOR, DBG_TRACE, L"CreateBitmapInfoStruct fail, %d", 0);
    return ZELNOR_ERROR_GENERAL;
  }
  uint8_t* at = out;
  at[0] = 'B';
  at[1] = 'M';
  // The BMP file header is 14 bytes: signature, file size, a zero field and the offset of the
  // pixels, followed by the 40-byte info header.
  Store<uint32_t>(at + 2, kSize * kSize * 4 + ZELNOR_CURSOR_BMP_HEADER_BYTES);
  Store<uint32_t>(at + 6, 0);
  Store<uint32_t>(at + 10, ZELNOR_CURSOR_BMP_HEADER_BYTES);
  std::memcpy(at + 14, info, sizeof info);
  at += ZELNOR_CURSOR_BMP_HEADER_BYTES;
  // Rows bottom up.
  for (int r = kSize - 1; r >= 0; --r) {
    std::memcpy(at, canvas[r], sizeof canvas[r]);
    at += sizeof canvas[r];
  }
  return 0;
}

int ZelnorCore_Corsor_ConvertIconToBitmapoBitmap(cur::CursorHandle handle, uint8_t* out) {
  cur::CursorImage image;
  // Must follow a ReadCursor. On failure out is left untouched, which ZelnorCore_Cursor_GetImage
  // counts on.
  const int rc = ReadImage(&image);
  if (rc != 0) {
    DBGOUT(DBG_CURSOR, DBG_TRACE, L"DrawIconEx fail, %d", rc);
    return ZELNOR_ERROR_GENERAL;
  }
  (void)handle;  // the image is that of the cursor just read
  return ZelnorCore_Cursor_DrawImageToBmp(image, out, ZELNOR_CURSOR_BMP_BYTES);
}

// Turns an uncompressed 24- or 32-bit bottom-up BMP into top-down RGBA. Returns 0, or -1 for
// missing or short input, 1 for a wrong signature, 2 for another depth and 3 for sizes that do not
// fit either buffer. The width and height are set only on success.
int decodeBMP(uint8_t* rgba, size_t rgbaBytes, uint32_t* width, uint32_t* height, const uint8_t* bmp,
              size_t bmpBytes) {
  if (!bmp || bmpBytes < ZELNOR_CURSOR_BMP_HEADER_BYTES) return -1;
  if (bmp[0] != 'B' || bmp[1] != 'M') return 1;
  const uint32_t offset = Load<uint32_t>(bmp + 10);
  const int32_t w = Load<int32_t>(bmp + 18);
  const int32_t h = Load<int32_t>(bmp + 22);
  const uint16_t depth = Load<uint16_t>(bmp + 28);
  if (depth != 24 && depth != 32) return 2;
  // The size comes from the file: check it before any pixel is touched.
  if (w <= 0 || h <= 0 || w > 0x7FFF || h > 0x7FFF) return 3;
  // Calculated in 64 bits so that large sizes cannot wrap and slip past the checks against
  // bmpBytes and rgbaBytes.
  const uint64_t stride = (uint64_t{static_cast<uint32_t>(w)} * depth + 31) / 32 * 4;
  const uint64_t need = uint64_t{offset} + stride * static_cast<uint32_t>(h);
  if (offset < ZELNOR_CURSOR_BMP_HEADER_BYTES || need > bmpBytes) return 3;
  const uint64_t outNeed = uint64_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * 4;
  if (!rgba || outNeed > rgbaBytes) return 3;
  const size_t bytesPerPixel = depth / 8;
  for (int32_t r = 0; r < h; ++r) {
    // The file's last row is the top one, so output row 0 reads file row h - 1.
    const uint8_t* src = bmp + offset + stride * static_cast<uint64_t>(h - 1 - r);
    uint8_t* dst = rgba + static_cast<size_t>(r) * static_cast<size_t>(w) * 4;
    for (int32_t c = 0; c < w; ++c, src += bytesPerPixel, dst += 4) {
      // BMP stores blue, green, red; the output wants red first.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      if (depth == 24)
        dst[3] = 255;
      else
        dst[3] = src[0] == ZELNOR_CURSOR_BACKGROUND && src[1] == ZELNOR_CURSOR_BACKGROUND &&
                         src[2] == ZELNOR_CURSOR_BACKGROUND
                     ? 0
                     : 255;
    }
  }
  if (width) *width = static_cast<uint32_t>(w);
  if (height) *height = static_cast<uint32_t>(h);
  return 0;
}

// ---- reading the cursor ----

uint32_t ZelnorCore_Cursor_GetCursorIndex(cur::CursorHandle handle) {
  // Standard cursors are looked up first; the null handle and the remaining ones are told apart
  // only when that finds nothing.
  const int index = cur::StandardCursorIndex(handle);
  if (index >= 0) return static_cast<uint32_t>(index);
  if (handle == cur::kNullCursorHandle) return VELMAR_CURSOR_KIND_NONE;
  return VELMAR_CURSOR_KIND_OTHER;
}

// Asks the service for the cursor when this process cannot read it. The result is the reverse of
// ReadCursor's: 1 for success, 0 for failure, with info untouched on failure.
int QVGetCursorInfo(ZELNOR_CURSOR_INFO* info) {
  if (!info) return 0;
  NXVDRSVC_CURSOR_ANSWER answer;
  const SvcCursorResult r = RequestSvcCursor(Objects(), ZELNOR_CURSOR_SVC_WAIT_MS, &answer);
  switch (r.step) {
    case SvcCursorStep::kAnswered:
      break;
    case SvcCursorStep::kOpenStartEvent:
      DBGOUT(DBG_CURSOR, DBG_ERR, L"fail to call OpenEvent - NXVDRSVC_CURSOR_START_EVENT. LastError %d", r.lastError);
      return 0;
    case SvcCursorStep::kOpenEndEvent:
      DBGOUT(DBG_CURSOR, DBG_ERR, L"fail to call OpenEvent - NXVDRSVC_CURSOR_END_EVENT. LastError %d", r.lastError);
      return 0;
    case SvcCursorStep::kOpenMapping:
      DBGOUT(DBG_CURSOR, DBG_ERR, L"fail to call OpenFileMapping - NXVDRSVC_MAP_CURSOR_NAME. LastError %d",
             r.lastError);
      return 0;
    case SvcCursorStep::kMapView:
      DBGOUT(DBG_CURSOR, DBG_ERR, L"fail to call MapViewOfFile - NXVDRSVC_MAP_CURSOR_NAME. LastError %d", r.lastError);
      return 0;
    case SvcCursorStep::kWait:
      DBGOUT(DBG_CURSOR, DBG_ERR, L"fail to wait NXVDRSVC_CURSOR_END_EVENT. ret : 0x%x, LastError %d",
             static_cast<uint32_t>(r.wait), r.lastError);
      return 0;
  }
  // Reached only for kAnswered, the one step that leaves the switch without returning.
  info->x = answer.x;
  info->y = answer.y;
  info->flags = answer.flags;
  info->hCursor = answer.cursor;
  return 1;
}

// Gives the top left corner of the cursor's image, not the pointed-at spot, whenever the hot spot
// is known. A failed local read falls back to the service, and the change between the two keeps
// Global.SecureDesktopActive up to date.
int ZelnorCore_Cursor_GetPosition(int32_t* x, int32_t* y, uint32_t* kind) {
  ZELNOR_CURSOR_INFO info;
  // Only a cursor that cannot be read at all means the secure desktop; a transparent one is
  // read normally (the null handle).
  const bool normal = ReadCursor(&info) == 0;
  if (!normal) {
    if (!QVGetCursorInfo(&info)) return ZELNOR_ERROR_CURSOR_UNAVAILABLE;
    Global.SecureDesktopActive = 1;
  } else if (Global.SecureDesktopActive == 1) {
    // The first normal read after a secure desktop. The flag is cleared only after the outputs
    // have been refreshed and the pause is over, so ZelnorCore_Cursor_IsSecureDesktop stays true
    // until then.
    if (verifyOsVersionOrGreater(2)) {
      DBGOUT(DBG_CURSOR, DBG_TRACE, L"SecureDesktop - off.. (win8 or over)");
      NXVDRDxgiUpdateDisplayOutputs(0);
      Pause(kSecureDesktopOffUs);
    } else {
      DBGOUT(DBG_CURSOR, DBG_TRACE, L"SecureDesktop - off.. (win7)");
    }
    Global.SecureDesktopActive = 0;
  }

  const uint32_t k = ZelnorCore_Cursor_GetCursorIndex(info.hCursor);
  *kind = k;
  // The service's handle has no hot spot here: its cursor is placed by its position.
  int xhot = 0, yhot = 0;
  // A point at 500 with a hot spot of 8 gives a corner at 492. ZelnorCore_Cursor_AdjustHotSpot
  // adds it back for the cursors the tablet places by their point.
  if (normal && ReadHotspot(&xhot, &yhot)) {
    *x = static_cast<int32_t>(static_cast<uint32_t>(info.x) - static_cast<uint32_t>(xhot));
    *y = static_cast<int32_t>(static_cast<uint32_t>(info.y) - static_cast<uint32_t>(yhot));
  } else {
    *x = info.x;
    *y = info.y;
    // currentKind is updated by the thread after this call returns, so the warning appears when
    // the kind changes and not on every poll.
    if (k != Part().currentKind)
      DBGOUT(DBG_CURSOR, DBG_WARN, L"GetIconInfo failed. Postion X : %d, Y : %d. Type : %d, GetLastError : %d(0x%08x)",
             info.x, info.y, static_cast<int>(k), 0, 0);
  }
  return 0;
}

// Expects the corner at offsets 1 and 5 and the kind at offset 9. For the arrow it undoes the
// subtraction made in ZelnorCore_Cursor_GetPosition; kinds other than arrow and I-beam keep the
// corner.
void ZelnorCore_Cursor_AdjustHotSpot(uint8_t* payload) {
  ZELNOR_CURSOR_INFO info;
  // The secure desktop's cursor has no hot spot to add (its point is already the position), so
  // no second exchange with the service is made for it.
  if (ReadCursor(&info) != 0) return;
  int xhot = 0, yhot = 0;
  if (!ReadHotspot(&xhot, &yhot)) return;
  const uint32_t kind = Load<uint32_t>(payload + 9);
  // Unsigned, so that the additions and the wrapping I-beam term below are well defined.
  uint32_t x = static_cast<uint32_t>(Load<int32_t>(payload + 1));
  uint32_t y = static_cast<uint32_t>(Load<int32_t>(payload + 5));
  const uint32_t hx = static_cast<uint32_t>(xhot), hy = static_cast<uint32_t>(yhot);
  if (kind == VELMAR_CURSOR_KIND_ARROW) {
    x += hx;
    y += hy;
  } else if (kind == VELMAR_CURSOR_KIND_IBEAM) {
    // The tablet draws its own I-beam: nudged towards the middle of the hot spot's cell; the
    // vertical term wraps to -1 for a hot spot below 16, as the tablets expect.
    x += hx + (hx == 0 ? 0 : 16u / hx);
    // A hot spot of (8, 8) adds 8 + 2 = 10 to x and 8 + 2 - 1 = 9 to y; one of (20, 20) adds 20
    // and 19, as 16 / 20 is 0. The test for zero avoids a division by zero.
    y += hy + (hy == 0 ? 0 : 16u / hy - 1u);
  }
  Store<int32_t>(payload + 1, static_cast<int32_t>(x));
  Store<int32_t>(payload + 5, static_cast<int32_t>(y));
}

// Writes the cursor as a PNG behind the fixed image fields of the payload, going through a BMP on
// the way. The position at offsets 1 to 8 is kept, and a failure leaves the payload unchanged.
int ZelnorCore_Cursor_GetImage(uint8_t* payload, uint32_t kind) {
  ZELNOR_CURSOR_INFO info;
  const int rc = ReadCursor(&info);
  if (rc != 0) {
    DBGOUT(DBG_CURSOR, DBG_WARN, L"GetCursorInfo failed. %d", rc);
    return ZELNOR_ERROR_GENERAL;
  }
  // Zero-filled on purpose: if the conversion below fails, the buffer has no BMP signature and
  // decodeBMP refuses it, so the conversion's own result need not be checked.
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[ZELNOR_CURSOR_PACKET_BYTES]());
  if (!scratch) {
    DBGOUT(DBG_CURSOR, DBG_ERR, L"cursor ConvertIconToBitamp Fail. %d", ZELNOR_ERROR_NO_MEMORY);
    return ZELNOR_ERROR_GENERAL;
  }
  ZelnorCore_Corsor_ConvertIconToBitmapoBitmap(info.hCursor, scratch.get());
  constexpr size_t kRgbaBytes = ZELNOR_CURSOR_IMAGE_SIZE * ZELNOR_CURSOR_IMAGE_SIZE * 4;
  uint8_t rgba[kRgbaBytes];
  uint32_t w = 0, h = 0;
  const int chret = decodeBMP(rgba, sizeof rgba, &w, &h, scratch.get(), ZELNOR_CURSOR_BMP_BYTES);
  if (chret != 0 || w != ZELNOR_CURSOR_IMAGE_SIZE || h != ZELNOR_CURSOR_IMAGE_SIZE) {
    DBGOUT(DBG_CURSOR, DBG_WARN, L"cursor decodeBMP fail, %d, chret : %d", static_cast<int>(kind), chret);
    return ZELNOR_ERROR_GENERAL;
  }
  unsigned char* png = nullptr;
  size_t pngBytes = 0;
  // Always 8-bit RGBA, as the tablet reads it: LodePNG would otherwise pick a palette or RGB
  // with a transparent colour for simple cursors.
  LodePNGState state;
  lodepng_state_init(&state);
  state.encoder.auto_convert = 0;
  state.info_raw.colortype = LCT_RGBA;
  state.info_raw.bitdepth = 8;
  state.info_png.color.colortype = LCT_RGBA;
  state.info_png.color.bitdepth = 8;
  const unsigned err = lodepng_encode(&png, &pngBytes, rgba, w, h, &state);
  lodepng_state_cleanup(&state);
  // The limit leaves room in the packet for the header, the image fields and the trailing byte the
  // thread appends.
  if (err != 0 || !png || pngBytes > kMaxPngBytes) {
    DBGOUT(DBG_CURSOR, DBG_WARN, L"lodepng_encode fail, %d, size : %d", static_cast<int>(err),
           static_cast<int>(pngBytes));
    // LodePNG allocates with malloc by default, hence free; a null pointer does no harm here.
    std::free(png);
    return ZELNOR_ERROR_GENERAL;
  }
  // Overwrites the field where a position packet keeps the kind; the thread's check for an
  // unchanged cursor reads it back.
  Store<uint32_t>(payload + 9, 1);
  Store<uint32_t>(payload + 13, static_cast<uint32_t>(pngBytes));
  std::memcpy(payload + sizeof(VelmarCursorImage), png, pngBytes);
  std::free(png);
  return 0;
}

// ---- the thread ----

void ZelnorCore_Cursor_CaptureThread() {
  // One buffer serves the thread for its whole life, and what the last packet left in it matters
  // to the check for an unchanged cursor.
  std::unique_ptr<uint8_t[]> packet(new (std::nothrow) uint8_t[ZELNOR_CURSOR_PACKET_BYTES]());
  if (!packet) {
    DBGOUT(DBG_CURSOR, DBG_ERR, L"packet buffer alloc fail");
    return;
  }
  Store<uint16_t>(packet.get() + 0, VELMAR_PROTOCOL_VERSION);
  Store<uint16_t>(packet.get() + 2, VELMAR_MAJOR_DATA);
  uint8_t* payload = packet.get() + kHeaderBytes;

  int32_t prevX = 0, prevY = 0;
  uint32_t prevKindField = VELMAR_CURSOR_KIND_OTHER;
  // Starts true so that a first round with the pointer outside is still carried through.
  bool prevInside = true;

  while (Part().run) {
    if (!ZelnorCore_Client_IsAnyClientConnected()) {
      // Nothing to send until a client is ready, and whatever makes one ready wakes us: no
      // polling meanwhile. A signal given between the look and the wait is kept by the event.
      if (ZelnorCore_Event_WaitSignalQuiet(&Part().wake) < 0) Pause(kIdleUs);
      // Goes back to the loop condition, so a wake from ZelnorCore_Cursor_Cleanup ends the thread
      // here.
      continue;
    }
    int32_t x = 0, y = 0;
    uint32_t kind = VELMAR_CURSOR_KIND_OTHER;
    if (ZelnorCore_Cursor_GetPosition(&x, &y, &kind) != 0) {
      DBGOUT(DBG_CURSOR, DBG_WARN, L"ZelnorCore_Cursor_GetPosition failed.");
      Pause(kPollUs);
      continue;
    }
    Part().currentKind = kind;
    Store<int32_t>(payload + 1, x);
    Store<int32_t>(payload + 5, y);

    const bool inside = ZelnorCore_Client_IsCursorOnClientDisplay(x, y);
    // The first round after the pointer leaves is let through, so that SendToClients can tell the
    // tablets it is gone; only later ones rest.
    if (!inside && !prevInside) {
      Pause(kIdleUs);
      continue;
    }
    prevInside = inside;

    // The field at offset 9 still holds what the last built packet wrote there, so a built
    // packet is followed, without movement, by at most two more while it settles.
    const uint32_t kindField = Load<uint32_t>(payload + 9);
    // For an image cursor of kind K at rest, K not being 1, the first packet writes K at offset 9.
    // The next round sees K and sends the image, which writes 1; the one after sees 1 and sends it
    // again; then both values are 1 and the thread rests.
    if (inside && x == prevX && y == prevY && prevKindField == kindField) {
      Pause(kUnchangedUs);
      continue;
    }
    prevX = x;
    prevY = y;
    prevKindField = kindField;

    // After touch input the arrow is sent as an image like any other cursor; otherwise the tablet
    // only needs its position and kind.
    const bool touchLast = Global.LastInputKind == VELMAR_DATA_PC_TOUCH_INPUT;
    if (kind == VELMAR_CURSOR_KIND_IBEAM || (kind == VELMAR_CURSOR_KIND_ARROW && !touchLast)) {
      SetPacketHead(packet.get(), VELMAR_DATA_CUR_POSITION, sizeof(VelmarCursorPosition));
      // Makes the next image cursor start with a position packet again.
      Part().imageFlag = 0;
      // Must come before ZelnorCore_Cursor_AdjustHotSpot, which picks its correction by this
      // field.
      Store<uint32_t>(payload + 9, kind);
      ZelnorCore_Cursor_AdjustHotSpot(payload);
    } else if (Part().imageFlag == 0) {
      // The image's corner first, so that the tablet places the image that follows.
      SetPacketHead(packet.get(), VELMAR_DATA_CUR_POSITION, sizeof(VelmarCursorPosition));
      Store<uint32_t>(payload + 9, kind);
      Part().imageFlag = 1;
    } else {
      if (ZelnorCore_Cursor_GetImage(payload, kind) != 0) {
        DBGOUT(DBG_CURSOR, DBG_WARN, L"Cursor_GetImage failed.");
        Pause(kPollUs);
        continue;
      }
      const uint32_t pngBytes = Load<uint32_t>(payload + 13);
      payload[sizeof(VelmarCursorImage) + pngBytes] = 0;
      // The 18 bytes are the fixed fields, which end with the PNG size at offsets 13 to 16, and
      // the trailing zero.
      SetPacketHead(packet.get(), VELMAR_DATA_CURSOR_INPUT_EX, pngBytes + 18);
    }

    // The position is read back from the payload because the hot spot adjustment may have moved
    // it. SendToClients then overwrites it with each client's own coordinates, which is why every
    // round stores it anew.
    SendToClients(packet.get(), Load<int32_t>(payload + 1), Load<int32_t>(payload + 5));
    Pause(Part().intervalUs);
  }
}

// Ends the wait for a ready client; it does not shorten a pause between polls.
void ZelnorCore_Cursor_WakeForClient() { ZelnorCore_Event_WakeupSignalQuiet(&Part().wake); }

void ZelnorCore_Cursor_Cleanup() {
  // The order matters: run is cleared before the wake, or the thread could look at it too early
  // and wait again. The join comes before ZelnorCore_Cursor_FreeImages, which leaves the source
  // alone while the thread can still be joined.
  Part().run = false;
  ZelnorCore_Event_WakeupSignalQuiet(&Part().wake);
  Part().thread.Join();
  ZelnorCore_Cursor_FreeImages();
}

void ZelnorCore_Cursor_FreeImages() {
  // Only the source's X connection is left; the next start makes a new one.
  if (!Part().thread.Joinable()) DropSource();
}

// As fresh as the thread's last successful position read, since only ZelnorCore_Cursor_GetPosition
// changes the flag here.
bool ZelnorCore_Cursor_IsSecureDesktop() { return Global.SecureDesktopActive != 0; }
