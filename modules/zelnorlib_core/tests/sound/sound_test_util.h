// Tablets for the sound thread's tests: client contexts in the core's list whose SOUND
// connection is a real loopback TCP socket; the far end's packets are collected by a reader.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmar/velmar_protocol.h"
#include "zelnorcore_client.h"
#include "zelnorcore_connection.h"
#include "zelnorcore_global.h"
#include "zelnorcore_io.h"
#include "zelnorcore_socket.h"

namespace sound_test {

using Bytes = std::vector<uint8_t>;

struct SoundPacketSeen {
  Bytes header;   // the 10 header bytes
  Bytes payload;
};

// One tablet: its context, added to the core's list, and the far end of its SOUND connection.
class Tablet {
 public:
  Tablet(int32_t state, uint8_t soundOn, int32_t page) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto near = std::make_shared<TcpSocket>(Global.Io->IoVelmarPortService);
    near->connect(acceptor.local_endpoint());
    tcp::socket far(io);
    acceptor.accept(far);
    fd_ = far.release();
    EXPECT_EQ(ZelnorCore_Socket_ConnectionNew(&connection_), 0);
    connection_->Socket = near;
    connection_->ClientSocketType = VELMAR_PORT_TYPE_SOUND;
    EXPECT_EQ(ZelnorCore_Client_New(&client_), 0);
    client_->RequestClientInfo = std::make_unique<REQUEST_CLIENT_INFO>();
    std::memset(client_->RequestClientInfo.get(), 0, sizeof(REQUEST_CLIENT_INFO));
    SetSound(soundOn);
    client_->ClientState = state;
    client_->ClientScreenPage = page;
    client_->ClientConnectionArray[VELMAR_PORT_TYPE_SOUND].store(connection_);
    ZelnorCore_Client_Add(client_);
    reader_ = std::thread([this] { Read(); });
  }
  ~Tablet() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  Tablet(const Tablet&) = delete;
  Tablet& operator=(const Tablet&) = delete;

  // As the packet processor stores the tablet's SOUND request.
  void SetSound(uint8_t on) {
    std::lock_guard<RankedMutex> lock(client_->DeviceInfoMutex);
    client_->RequestClientInfo->sound.OnOff = on;
  }
  // The PC's side of the SOUND connection breaks: every send to it fails.
  void BreakConnection() { connection_->Socket->close(); }

  std::vector<SoundPacketSeen> Packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  size_t PacketCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }
  ClientPtr Client() const { return client_; }

 private:
  bool ReadExactly(uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
      const ssize_t n = ::recv(fd_, out + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  void Read() {
    for (;;) {
      SoundPacketSeen packet;
      packet.header.resize(VELMAR_HEADER_SIZE);
      if (!ReadExactly(packet.header.data(), packet.header.size())) return;
      uint32_t length = 0;
      std::memcpy(&length, packet.header.data() + 6, 4);
      if (length > (1u << 20)) return;
      packet.payload.resize(length);
      if (!ReadExactly(packet.payload.data(), length)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(std::move(packet));
    }
  }

  int fd_ = -1;
  ConnectionPtr connection_;
  ClientPtr client_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<SoundPacketSeen> packets_;
};

// Threads of this process with this name (/proc/self/task/*/comm).
inline int ThreadsNamed(const std::string& name) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(d);
  }
  return n;
}

inline int SoundThreadsAlive() { return ThreadsNamed("ZelnorSound") + ThreadsNamed("ZelnorSndCap"); }

// A joined thread leaves /proc a moment after its join returns: give it two seconds.
inline bool NoSoundThreadLeft(const char* only = nullptr) {
  for (int i = 0; i < 200; ++i) {
    if ((only ? ThreadsNamed(only) : SoundThreadsAlive()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace sound_test
