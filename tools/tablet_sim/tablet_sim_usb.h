// A tablet on a USB cable: its TCP ports are Unix stream sockets in one folder ("port-5110",
// "port-5112", ...), on which the tablet listens and the PC's transport connects.
//
// The PC opens the USB control connection to port-5110. On it the tablet asks for one
// connection at a time (a port request); the PC connects to that port's socket and answers.
// The connections it makes are handed to a TabletSim, which runs the usual session on them.
// The PC's keep-alives on the control connection are counted; when the control connection
// closes the tablet listens again, as the PC reopens it.
//
// Threads: one owner thread calls the methods; a control thread accepts and reads the control
// connection. Counters, violations and the state may be read from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tablet_sim.h"
#include "tablet_sim_socket.h"

namespace tablet_sim {

inline constexpr uint16_t kUsbControlPort = 5110;  // the port the PC's transport opens first

inline constexpr VELMAR_PORT_TYPE kDefaultUsbPorts[] = {VELMAR_PORT_TYPE_CONTROL, VELMAR_PORT_TYPE_DATA,
                                                        VELMAR_PORT_TYPE_HID, VELMAR_PORT_TYPE_CURSOR};

struct UsbOptions {
  // Asked for one at a time, in this order; each once.
  std::vector<VELMAR_PORT_TYPE> ports{std::begin(kDefaultUsbPorts), std::end(kDefaultUsbPorts)};
  int pcWaitMs = 60000;  // for the PC's control connection (its device scan may take a while)
  int timeoutMs = 3000;  // for each answer and each port connection
};

// "CONTROL", "DATA", "SOUND", "HID", "CURSOR" (the types with a session connection).
std::optional<VELMAR_PORT_TYPE> UsbPortTypeByName(std::string_view name);
const char* UsbPortTypeName(VELMAR_PORT_TYPE type);
// "CONTROL,DATA" and so on: each name once. False for an empty or bad list.
bool ParseUsbPortList(std::string_view text, std::vector<VELMAR_PORT_TYPE>* out);

// The bytes of a port request: header REQUEST / CONNECT_PORT with 8 body bytes, then the port
// and the type, both 32-bit little-endian.
std::vector<uint8_t> UsbPortRequest(uint16_t port, VELMAR_PORT_TYPE type);

class UsbLink {
 public:
  using LogFn = std::function<void(const std::string& line)>;

  // progress gets one line per step ("control connected", "port CONTROL 5112 connected",
  // "READY", ...); without it the lines go to stderr.
  explicit UsbLink(LogFn progress = {});
  ~UsbLink();  // Close()
  UsbLink(const UsbLink&) = delete;
  UsbLink& operator=(const UsbLink&) = delete;

  // Creates the folder when missing, listens on its port-5110 and starts the control thread.
  // A socket file left behind by a tablet that is gone is replaced; one that a live tablet
  // listens on is not.
  int Open(const std::string& folder);
  // Waits for the PC's control connection, then asks for each port and hands every connection
  // to sim. TSIM_ERROR_LIMIT when the PC answers that it serves no more tablets (nothing more
  // is asked then). When the control connection breaks before the last answer, the tablet
  // waits for the PC to reopen it and asks for its ports again from the first. The answers
  // are in the form of sim's profile (the core's RESPONSE, the server's major 0); the other
  // form is a violation.
  int ConnectPorts(TabletSim* sim, const UsbOptions& options);
  bool Ready() const;  // ConnectPorts succeeded

  // Until the PC's control connection is open (again). TSIM_ERROR_TIMEOUT.
  int WaitControl(int timeoutMs);
  // Until `count` keep-alives have come in all. TSIM_ERROR_TIMEOUT.
  int WaitKeepAlives(uint64_t count, int timeoutMs);
  uint64_t KeepAlives() const;
  uint64_t ControlConnections() const;  // accepted so far
  bool ControlOpen() const;

  // Ends the control thread, closes the control connection and the listeners and removes the
  // socket files. Safe to call again. The session's connections belong to the TabletSim.
  void Close();

  const std::string& Folder() const { return folder_; }
  // The socket files this link created and still holds.
  std::vector<std::string> SocketPaths() const;
  static std::string SocketPath(const std::string& folder, uint16_t port);

  std::vector<std::string> Violations() const;
  size_t ViolationCount() const;
  std::string LastError() const;

 private:
  struct Control;
  struct Listener {
    uint16_t port = 0;
    std::string path;
    UniqueFd fd;
  };
  struct Answer {
    uint64_t generation = 0;
    VELMAR_RESPONSE_RESULT result{};
    bool wrongForm = false;  // not in the profile's form (a violation already)
  };

  int Listen(uint16_t port, Listener* out);
  Listener* PortListener(uint16_t port);
  void ControlMain();
  void ServeControl(const std::shared_ptr<Control>& control);
  void OnControlPacket(const Packet& packet);
  int AcceptPort(Listener* listener, int timeoutMs, UniqueFd* out);
  int Fail(const char* function, int code, const std::string& text);
  void Violation(const std::string& text);
  void Progress(const std::string& line);

  LogFn progress_;
  std::string folder_;
  std::optional<Listener> controlListener_;  // owner thread; read by the control thread while it runs
  std::vector<Listener> portListeners_;      // owner thread only
  UniqueFd wake_;                            // eventfd: the control thread ends
  std::thread controlThread_;
  std::atomic<bool> ready_{false};
  // The simulator's profile when ConnectPorts began: the form of the PC's answers. Set before
  // the first request goes out, read by the control thread.
  std::atomic<Profile> profile_{Profile::kCore};

  // Guards everything below.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Control> control_;  // the open control connection, if any
  uint64_t generation_ = 0;           // control connections accepted so far
  uint64_t keepAlives_ = 0;
  bool requestPending_ = false;  // a port request waits for its answer
  std::deque<Answer> answers_;
  std::vector<std::string> violations_;
  std::string lastError_;
};

}  // namespace tablet_sim
