// A tablet in software: finds the PC, opens the five connections and runs the control
// exchange, checking every byte the PC sends against the tablet protocol.
//
// Threads: one owner thread calls the methods of a TabletSim. Each open connection has a
// reader thread of its own that cuts packets out of the stream, answers the core's
// check-connection requests, counts the server's keep-alive notifications and queues every
// other packet for WaitPacket and the control exchange. Queues, counters and violations may be read from any thread.
//
// Results are ints: 0 success, or a TSIM_ERROR_*; every failure is logged with the name of the
// function and kept for LastError(). Something the PC must never do (garbage, a wrong response)
// is a violation: logged, kept in Violations(), and the call that saw it returns
// TSIM_ERROR_VIOLATION.
//
// The tablet's input goes out as DATA packets (SendKeyboard and the like); the PC's lock-key
// notifications are collected apart from the queues, with their arrival times.
//
// The PC is the core (the tray program's service) or the standalone server (see Profile): their
// wire forms differ in places, and the simulator checks each against its own.
//
// With EnableVideo, the DATA connection's screen packets no longer queue: the reader checks and
// stamps them and a decoder thread of the simulator's decodes them (see tablet_sim_video.h).
// Likewise EnableCursor and EnableSound take the CURSOR connection's cursor packets and the
// SOUND connection's sound packets off the queues: checked, counted, stamped, and the sound
// decoded (see tablet_sim_media.h). A broken one is a violation.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tablet_sim_input.h"
#include "tablet_sim_media.h"
#include "tablet_sim_video.h"
#include "tablet_sim_wire.h"
#include "velmar/velmar_protocol.h"

namespace tablet_sim {

enum : int {
  TSIM_OK = 0,
  TSIM_ERROR = -1,            // a socket or library call failed
  TSIM_ERROR_ARGUMENT = -2,   // bad address or option, or the connection is not open
  TSIM_ERROR_TIMEOUT = -3,    // nothing came in time ("no response")
  TSIM_ERROR_VIOLATION = -4,  // the PC broke the protocol
  TSIM_ERROR_CLOSED = -5,     // the connection was closed before the answer came
  TSIM_ERROR_NO_PICTURE = -6, // no picture has been decoded yet
  TSIM_ERROR_LIMIT = -7,      // USB: the PC serves no more tablets (result 0, error 9)
};

struct DiscoveryOptions {
  std::string target = "255.255.255.255";
  uint16_t port = VELMAR_DISCOVERY_PORT;
  std::string source;  // local address to send from; empty: any
  int timeoutMs = 1000;  // replies are collected for this long
  std::string probe = VELMAR_DISCOVERY_PROBE;  // DiscoveryProbe() gives each profile's
};

inline constexpr VELMAR_PORT_TYPE kAllConnections[] = {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_DATA,
                                                       VELMAR_PORT_TYPE_SOUND, VELMAR_PORT_TYPE_HID,
                                                       VELMAR_PORT_TYPE_CURSOR};

struct ConnectOptions {
  std::string server = "127.0.0.1";
  std::string source;  // local address to connect from (127.0.0.2 is a second tablet); empty: any
  std::vector<VELMAR_PORT_TYPE> order{std::begin(kAllConnections), std::end(kAllConnections)};
  int delayMs = 0;  // pause before each connection after the first
  int timeoutMs = 3000;
};

// What SET_DEVICE tells the PC about the tablet.
struct DeviceInfo {
  uint8_t clientExtra = 0;  // VELMAR_CLIENT_EXTRA_*
  std::u16string name = u"tablet_sim";
  std::u16string type = u"tablet_sim";
  std::u16string osInfo = u"Linux";
  RESOLUTION_INFO resolution{1280, 800, 1, VELMAR_TOTAL_SCREEN_INDEX};
  SOUND_INFO sound{0, 0};
  DISP_EXTEND dispExtend{0, 1280, 800};  // width and height: the native resolution
};

class TabletSim {
 public:
  using LogFn = std::function<void(const std::string& line)>;

  // Without a log function, lines go to stderr.
  explicit TabletSim(LogFn log = {});
  ~TabletSim();  // Stop(), then the decoder ends
  TabletSim(const TabletSim&) = delete;
  TabletSim& operator=(const TabletSim&) = delete;

  // The PC's wire forms. Until this is called the core's, and a server information of the
  // server's size (1311 bytes) turns them into the server's for the rest of the session. Owner
  // thread, before the connections open.
  void SetProfile(Profile profile);
  Profile CurrentProfile() const { return profile_.load(std::memory_order_acquire); }

  // Sends the probe and collects replies until the timeout. TSIM_ERROR_TIMEOUT when none came,
  // TSIM_ERROR_VIOLATION when a reply broke the format (all replies are returned either way).
  int Discover(const DiscoveryOptions& options, std::vector<DiscoveryReply>* replies);

  // Opens the connections in the given order; a reader starts on each at once. On a failure
  // the connections made so far stay open.
  int Connect(const ConnectOptions& options);
  // Takes a connection the PC made to the tablet (over USB the tablet listens) as the
  // connection of that type (in place of one the PC has closed); its reader starts at once.
  // The descriptor is ours from now on, also on failure.
  int Adopt(VELMAR_PORT_TYPE connection, int fd);
  bool IsOpen(VELMAR_PORT_TYPE connection) const;
  // Waits until the PC closes the connection (or it failed). TSIM_ERROR_ARGUMENT when it was
  // never opened.
  int WaitClosed(VELMAR_PORT_TYPE connection, int timeoutMs);
  // Orderly close of every connection: shutdown, a bounded wait for the PC's close, close.
  // Safe to call again.
  int Stop(int timeoutMs = 1000);
  // Abrupt close (the PC sees a reset) of every open connection, or of one.
  int Drop();
  int Drop(VELMAR_PORT_TYPE connection);

  // Any packet, as it stands; one writer at a time per connection.
  int Send(VELMAR_PORT_TYPE connection, uint16_t major, uint16_t minor, std::span<const uint8_t> payload);
  // Takes the first queued packet of the connection that matches; nullopt matches anything.
  int WaitPacket(VELMAR_PORT_TYPE connection, std::optional<uint16_t> major, std::optional<uint16_t> minor,
                 int timeoutMs, Packet* out);

  // The control exchange: a request on the control connection and its checked response
  // (major RESPONSE, the request's minor, the exact payload size). A result of the PC's
  // (refusal) is returned in *result, the call itself succeeds.
  int Certify(uint32_t* autoAdmission);
  // The code goes out as up to 15 units from offset 140 on: the core reads a 30-byte field
  // there, the server a 28-byte field and the 16-bit value after it.
  int Confirm(uint32_t certificationType, std::u16string_view deviceName, std::u16string_view connectionCode,
              VELMAR_RESPONSE_RESULT* result);
  int SetDevice(const DeviceInfo& device, VELMAR_RESPONSE_RESULT* result);
  // The core's 3719 bytes or the server's 1311; info->fromServer says which came.
  int GetSrvInfo(ServerInfo* info);
  int SetResolution(const RESOLUTION_INFO& resolution, VELMAR_RESPONSE_RESULT* result);
  // The server sends the key-lock state before it answers a granted START; the core after.
  int Start(VELMAR_RESPONSE_RESULT* result);
  int StopStream(VELMAR_RESPONSE_RESULT* result);  // the STOP request; Stop() closes the connections
  int Sound(const SOUND_INFO& sound, VELMAR_RESPONSE_RESULT* result);
  // The server follows a granted DISP_EXTEND with SRV_STATUS_CHANGED; the call takes it off the
  // control queue, and its absence within the response timeout is a violation.
  int DispExtend(const DISP_EXTEND& extend, VELMAR_RESPONSE_RESULT* result);
  int CheckConnection();
  // The core answers CANCEL with nothing: it is sent without waiting. The server answers it
  // {1, 0} and then closes every connection; the call waits for both (the response timeout).
  int Cancel(VELMAR_RESPONSE_RESULT* result = nullptr);
  // Sent without waiting: the PC answers none of these.
  int ViewChanged(uint32_t page);
  int ClientQueueCount(uint32_t count);
  // The server's PORT_NO_DATA and PORT_INVALID_DATA: nothing, or nothing usable, came on that
  // connection. The payload is its port and type.
  int PortNoData(VELMAR_PORT_TYPE connection);
  int PortInvalidData(VELMAR_PORT_TYPE connection);

  // The PC's keep-alives on the control connection, in the profile's form: the core's
  // check-connection requests (answered by the reader), the server's SRV_CHECKCONNECTION
  // notifications (never answered).
  uint64_t KeepAlives() const;
  // Until count have come in all. TSIM_ERROR_TIMEOUT, TSIM_ERROR_CLOSED when the control
  // connection ended first.
  int WaitKeepAlives(uint64_t count, int timeoutMs);

  // The server's CURSOR_ENTERED notifications on the control connection (the cursor came into
  // the shown area): counted, never queued; one with a payload is a violation and still counted.
  uint64_t CursorEntered() const;
  // As WaitKeepAlives.
  int WaitCursorEntered(uint64_t count, int timeoutMs);

  // Input: DATA packets on the input connection (HID unless set otherwise), sent without
  // waiting; the PC answers none. Owner thread only.
  int SendKeyboard(uint8_t modifiers, const KeyUsages& keys);  // kMod* bits
  int SendApMouse(uint8_t buttons, uint16_t x, uint16_t y);      // kButton* bits; display pixels
  int SendRpMouse(uint8_t buttons, int8_t dx, int8_t dy, int8_t wheel);
  int SendTouch(uint16_t screenIndex, uint8_t count, const TouchContact& first, const TouchContact& second = {});
  // Any DATA packet with this payload as it stands (short or odd ones included).
  int SendRaw(uint16_t minor, std::span<const uint8_t> payload);
  void SetInputConnection(VELMAR_PORT_TYPE connection) { inputConnection_ = connection; }
  // Over the Google tunnel the PC has two streams: the CONTROL connection (stream 0) carries the
  // cursor and sound packets as well, and the input goes out on it. Before the connections open.
  void SetTunnelMode(bool on);
  bool TunnelMode() const { return tunnelMode_.load(std::memory_order_acquire); }
  VELMAR_PORT_TYPE InputConnection() const { return inputConnection_; }

  // SRV_KEY_CHANGED notifications are collected as they come on the control connection (not
  // queued for WaitPacket); a malformed one is a violation and still collected.
  std::vector<KeyLockChange> KeyLockChanges() const;
  size_t KeyLockChangeCount() const;
  // Until more than `seen` have come; *out is number `seen` (0-based). TSIM_ERROR_TIMEOUT,
  // TSIM_ERROR_CLOSED when the control connection ended first.
  int WaitKeyLockChange(size_t seen, int timeoutMs, KeyLockChange* out);
  // Until a notification numbered `from` or later has these states; *out is that one.
  int WaitKeyLockState(size_t from, uint8_t caps, uint8_t num, uint8_t scroll, int timeoutMs, KeyLockChange* out);

  void SetResponseTimeout(int ms) { responseTimeoutMs_ = ms; }
  int ResponseTimeout() const { return responseTimeoutMs_; }

  // Screen packets on the DATA connection go to the decoder from now on. Once only, before the
  // stream starts (packets queued before it stay queued).
  int EnableVideo(const VideoOptions& options = {});
  bool VideoEnabled() const { return videoSink_.load(std::memory_order_acquire) != nullptr; }
  // Zeros while video is off.
  VideoStatistics VideoStats() const;
  std::vector<FrameArrival> FrameArrivals() const;
  // Until at least count pictures were decoded in all. TSIM_ERROR_CLOSED when the DATA
  // connection ended first, TSIM_ERROR_TIMEOUT.
  int WaitFrames(uint64_t count, int timeoutMs);
  // Until every frame received so far went through the decoder.
  int WaitVideoIdle(int timeoutMs);
  // The last decoded picture as BGRA. TSIM_ERROR_NO_PICTURE before the first.
  int LastPicture(Picture* out);
  int WriteLastPicturePng(const std::string& path);

  // Cursor packets (CUR_POSITION, CURSOR_INPUT_EX) on the CURSOR connection go to the cursor
  // checker from now on. Once only, before they come.
  int EnableCursor();
  bool CursorEnabled() const { return cursorSink_.load(std::memory_order_acquire) != nullptr; }
  CursorStatistics CursorStats() const;  // zeros while off
  std::vector<CursorArrival> CursorArrivals() const;
  // Until at least count cursor packets were accepted in all; TSIM_ERROR_VIOLATION when fewer
  // came and a broken one came (ever).
  int WaitCursorPackets(uint64_t count, int timeoutMs);
  // The last cursor image as it came (a PNG file). TSIM_ERROR_NO_PICTURE before the first.
  int WriteCursorPng(const std::string& path);
  int LastCursorImage(std::vector<uint8_t>* png, std::vector<uint8_t>* rgba);

  // SOUND packets on the SOUND connection are cut into MP3 frames and decoded from now on.
  int EnableSound();
  bool SoundEnabled() const { return soundSink_.load(std::memory_order_acquire) != nullptr; }
  SoundStatistics SoundStats() const;  // zeros while off
  std::vector<SoundArrival> SoundArrivals() const;
  int WaitSoundPackets(uint64_t count, int timeoutMs);

  uint64_t CheckConnectionAnswers(VELMAR_PORT_TYPE connection) const;
  size_t QueuedPackets(VELMAR_PORT_TYPE connection) const;
  std::vector<std::string> Violations() const;
  size_t ViolationCount() const;
  std::string LastError() const;

 private:
  struct Connection;
  struct PortState {
    bool opened = false;  // Connect made it (stays set after a close)
    bool closed = false;  // the reader ended
    std::string closeReason;
    std::deque<Packet> queue;
    size_t queuedBytes = 0;
    uint64_t dropped = 0;
    uint64_t chkAnswers = 0;
    uint64_t keepAliveNotifications = 0;  // the server's keep-alives
    uint64_t cursorEntered = 0;           // the server's CURSOR_ENTERED notifications
  };

  int ConnectOne(const ConnectOptions& options, uint32_t serverAddress, uint32_t sourceAddress, VELMAR_PORT_TYPE type);
  int StartConnection(const char* function, VELMAR_PORT_TYPE type, int fd, int sendTimeoutMs, const std::string& what);
  void ReaderMain(Connection* connection);
  void OnPackets(Connection* connection, std::vector<Packet>& packets, SteadyTime arrival);
  void OnKeyLockChange(const Packet& packet, SteadyTime arrival);
  int WaitKeyLock(const char* function, size_t from, const uint8_t* wanted, int timeoutMs, KeyLockChange* out);
  void MarkClosed(VELMAR_PORT_TYPE type, std::string reason);
  // Which connection's reader takes the cursor and the sound packets.
  bool CursorConnection(VELMAR_PORT_TYPE type) const;
  bool SoundConnection(VELMAR_PORT_TYPE type) const;
  // Takes the first queued packet that matches; on failure *why says what happened.
  int Take(VELMAR_PORT_TYPE type, const std::function<bool(const Packet&)>& match, int timeoutMs, Packet* out,
           std::string* why);
  int SendOn(Connection* connection, std::span<const uint8_t> bytes);
  void Close(VELMAR_PORT_TYPE type, bool abort);
  // responseSize kAnySize: the caller checks the size.
  static constexpr size_t kAnySize = static_cast<size_t>(-1);
  int Exchange(const char* function, uint16_t minor, std::span<const uint8_t> payload, size_t responseSize,
               Packet* response);
  int ResultExchange(const char* function, uint16_t minor, std::span<const uint8_t> payload,
                     VELMAR_RESPONSE_RESULT* result);
  int SizeViolation(const char* function, const Packet& response, size_t expected);
  int PortNotification(const char* function, uint16_t minor, VELMAR_PORT_TYPE connection);
  uint64_t KeepAlivesLocked() const;  // mutex_ held
  // Until seenLocked() (called with mutex_ held) reaches count on the control connection.
  int WaitControlCount(const char* function, const char* what, const std::function<uint64_t()>& seenLocked,
                       uint64_t count, int timeoutMs);
  int Fail(const char* function, int code, const std::string& text);
  void Violation(const std::string& text);
  void Log(const std::string& line);

  LogFn log_;
  std::atomic<int> responseTimeoutMs_{3000};
  std::atomic<bool> stopping_{false};  // our own close is under way: quiet, no answers
  std::atomic<bool> tunnelMode_{false};
  std::atomic<Profile> profile_{Profile::kCore};
  std::atomic<bool> profileSet_{false};  // SetProfile was called: no switch by the server information

  // Set once by EnableVideo, read by the DATA reader; lives until the destructor.
  std::unique_ptr<VideoSink> video_;
  std::atomic<VideoSink*> videoSink_{nullptr};
  std::unique_ptr<CursorSink> cursor_;
  std::atomic<CursorSink*> cursorSink_{nullptr};
  std::unique_ptr<SoundSink> sound_;
  std::atomic<SoundSink*> soundSink_{nullptr};

  // Owned and changed by the owner thread only; each reader uses its own entry.
  std::array<std::unique_ptr<Connection>, VELMAR_PORT_TYPE_COUNT> connections_;

  // Guards everything below; taken alone (never with a connection's send mutex).
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::array<PortState, VELMAR_PORT_TYPE_COUNT> ports_;
  std::vector<std::string> violations_;
  std::string lastError_;
  std::vector<KeyLockChange> keyLockChanges_;
  VELMAR_PORT_TYPE inputConnection_ = VELMAR_PORT_TYPE_HID;  // owner thread only
};

}  // namespace tablet_sim
