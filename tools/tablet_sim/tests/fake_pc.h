// Small stand-ins for the PC, for the simulator's own tests: a discovery responder, plain
// listeners on the five tablet ports, helpers for a test that scripts the PC's bytes, and a PC
// that runs one tablet's session in the core's or the standalone server's wire forms.
// They use the protocol's fixed ports: tests that use them run in a network namespace.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tablet_sim_wire.h"
#include "velmar/velmar_protocol.h"
#include "velmar/velmar_srv_records.h"

namespace fake_pc {

// A simulator's log lines, kept for a failure message instead of filling the test's output.
struct LogSink {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
};

// Answers every datagram on 127.0.0.1:5111 with the given bytes, or those that `accepts`.
class DiscoveryResponder {
 public:
  using Filter = std::function<bool(std::span<const uint8_t> datagram)>;
  explicit DiscoveryResponder(std::vector<uint8_t> reply, Filter accepts = {});
  ~DiscoveryResponder();

  struct Probe {
    std::string senderAddress;  // without the port
    std::vector<uint8_t> bytes;
  };
  std::vector<Probe> Probes() const;

 private:
  void Run();

  std::vector<uint8_t> reply_;
  Filter accepts_;
  int socket_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;  // guards probes_
  std::vector<Probe> probes_;
  std::thread thread_;
};

// Listens on 127.0.0.1:5112..5116 and keeps every accepted connection open until destroyed.
class Listeners {
 public:
  Listeners();
  ~Listeners();

  struct Accepted {
    VELMAR_PORT_TYPE type;
    std::string peerAddress;  // without the port
    int fd;
  };
  // The first connection accepted on that port, or fd -1 when none came in time.
  Accepted WaitAccepted(VELMAR_PORT_TYPE type, int timeoutMs = 5000);
  std::vector<Accepted> AcceptedSoFar() const;

 private:
  void Run();

  int listeners_[VELMAR_PORT_TYPE_COUNT];
  int wake_ = -1;
  mutable std::mutex mutex_;  // guards accepted_
  std::condition_variable changed_;
  std::vector<Accepted> accepted_;
  std::thread thread_;
};

// Runs a part of the PC's script on a thread of its own; joined on destruction.
class Script {
 public:
  explicit Script(std::function<void()> body);
  ~Script();

 private:
  std::thread thread_;
};

// One tablet's session with the core or the standalone server, in that program's bytes:
//  - discovery: the core answers a datagram that starts with "VELMAR", the server one that
//    reads as the string "VELMAR" within 7 bytes; byte 37 is the OS_extra byte or the flags;
//  - CERTIFICATION: the admission setting; CONFIRMATION: {1, 0}, a wrong code {0, 2} (core) or
//    {0, 3} (server), the user's refusal {0, 0} (core) or {0, 1} (server);
//  - keep-alives every keepAliveMs from SET_DEVICE until START, and while the tablet is off its
//    display page: the core's CHKCONNECTION requests, the server's SRV_CHECKCONNECTION
//    notifications;
//  - GET_SRV_INFO: PC_SET_INFO (3719 bytes) or __SRV_SETTING_INFO (1311 bytes), one display;
//  - START: {1, 0} then the key-lock state (core), the key-lock state then {1, 0} (server);
//  - CANCEL: nothing (core); {1, 0}, then every connection closed (server).
// The server also:
//  - answers DISP_EXTEND {1, 0} and sends SRV_STATUS_CHANGED when it turns the virtual monitor on
//    or off, {0, 3} when it is already so (the state starts from SET_DEVICE's extend field);
//  - after a granted START streams screenFrames gradients on DATA (SCREEN, or SCREEN_EX with
//    the picture size when SET_DEVICE's client_extra has bit 4), then the cursor packets on
//    CURSOR, each followed by CURSOR_ENTERED on the control connection when it came into the
//    shown area, and, when the tablet asked for sound, a SOUND packet of each payload of
//    `sound` on SOUND, one after each cursor packet while both last.
// When the tablet closes its control connection the PC closes its side of all of them.
//
// Over the Google tunnel (the constructor with TunnelStreams) the PC has two connections and
// opens no port: stream 1 carries the screen, stream 0 everything else (the cursor and sound
// packets among the control exchange).
struct CursorPlace {
  uint8_t inside = 0;
  int32_t x = 0, y = 0;
  uint32_t kind = 255;
};

struct PcOptions {
  tablet_sim::Profile profile = tablet_sim::Profile::kCore;
  uint32_t admission = 1;  // the CERTIFICATION answer
  std::u16string code = u"1234";
  bool userAdmits = true;  // the answer to a passive admission
  int keepAliveMs = 20;
  std::array<uint8_t, 3> keyLock{0, 1, 0};  // caps, num, scroll
  uint8_t flags = kSrvFlagServerInfo;       // byte 37 of the discovery reply, the server information's last
  int screenFrames = 0;
  uint16_t screenWidth = 320, screenHeight = 240;
  std::vector<CursorPlace> cursor;  // sent as they stand
  std::vector<std::vector<uint8_t>> sound;  // SOUND payloads (MP3 frames), sent as they stand
  bool statusAfterExtend = true;    // false: a server that forgets SRV_STATUS_CHANGED
};

// The PC's ends of the two tunnel streams; the PC shuts them down, the test closes them.
struct TunnelStreams {
  int control = -1;  // stream 0
  int data = -1;     // stream 1
};

class ProfilePc {
 public:
  explicit ProfilePc(PcOptions options);
  ProfilePc(PcOptions options, TunnelStreams streams);
  ~ProfilePc();

  // Every REQUEST and NOTIFICATION the tablet sent on the control connection, whole, in order.
  std::vector<std::vector<uint8_t>> Received() const;
  // The first received packet of that type; empty when none came.
  std::vector<uint8_t> FirstReceived(uint16_t major, uint16_t minor) const;
  std::vector<DiscoveryResponder::Probe> Probes() const {
    return discovery_ ? discovery_->Probes() : std::vector<DiscoveryResponder::Probe>{};
  }
  uint64_t KeepAlivesSent() const;
  // The tablet's answers to the core's keep-alive requests.
  uint64_t KeepAliveAnswers() const;
  // Until the control connection's session ended (the tablet closed it, or the server closed
  // everything after CANCEL).
  bool WaitEnded(int timeoutMs);

 private:
  void Run();
  void Handle(int control, const VELMAR_HEADER& header, const std::vector<uint8_t>& payload);
  void Answer(int control, uint16_t minor, uint8_t result, int32_t error);
  void SendKeyLock(int control);
  void CloseAll(int how);
  void Extend(int control, const std::vector<uint8_t>& payload);
  void Stream(int control);
  // The connection of that type: accepted on its port, or the tunnel stream that carries it.
  int ConnectionOf(VELMAR_PORT_TYPE type, int timeoutMs);

  const PcOptions options_;
  const TunnelStreams tunnel_;                     // control -1: over Wi-Fi
  std::unique_ptr<DiscoveryResponder> discovery_;  // over Wi-Fi only
  std::unique_ptr<Listeners> listeners_;           // likewise
  int wake_ = -1;
  bool keepAliveOn_ = false;  // the session thread's own
  bool cancelled_ = false;    // likewise
  uint8_t clientExtra_ = 0;   // likewise, from SET_DEVICE
  uint8_t extendOn_ = 0;      // likewise
  bool soundOn_ = false;      // likewise, from SOUND
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> received_;
  uint64_t keepAlivesSent_ = 0;
  uint64_t keepAliveAnswers_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool ReadExact(int fd, uint8_t* bytes, size_t size, int timeoutMs = 5000);
// One whole packet as the tablet sent it.
bool ReadPacket(int fd, VELMAR_HEADER* header, std::vector<uint8_t>* payload, int timeoutMs = 5000);

// What the next read on the connection sees: bytes (> 0), an orderly end (0), or -errno
// (-ECONNRESET for a reset, -ETIMEDOUT when nothing happened in time).
int NextReadOutcome(int fd, int timeoutMs = 5000);

}  // namespace fake_pc
