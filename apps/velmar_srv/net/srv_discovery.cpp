/*
 * Answers discovery datagrams over UDP with a record that describes this server. SrvDiscovery
 * starts and stops the thread; BroadcastThread makes and binds the socket, then ServeProbes waits
 * on it and on the stop descriptor together, checks each datagram and replies to its sender. The
 * reply is built by SrvBroadcastInfo, whose mutex lets its setters run on another thread
 * meanwhile. A socket error ends ServeProbes, and BroadcastThread then chooses between a new
 * socket and the end of the thread.
 */
#include "srv_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "srv_log.h"
#include "zelnor/unique_fd.h"

using zelnor::platform::UniqueFd;

namespace {

constexpr size_t kProbeMax = 7;
constexpr int kRecreations = 3;

enum class LoopEnd { kStopped, kSocketError };

void LogAddress(const wchar_t* format, const sockaddr_in& a) {
  const uint32_t ip = ntohl(a.sin_addr.s_addr);
  WriteLog(format, static_cast<int>(ip >> 24), static_cast<int>((ip >> 16) & 0xFF), static_cast<int>((ip >> 8) & 0xFF),
           static_cast<int>(ip & 0xFF), static_cast<int>(ntohs(a.sin_port)));
}

// Answers probes until the thread is stopped or the socket fails.
LoopEnd ServeProbes(SrvThreadRun& run, int sock, const SrvBroadcastInfo& info, const SrvReplyDump& dump) {
  while (run.KeepRunning()) {
    pollfd fds[2] = {{run.StopFd(), POLLIN, 0}, {sock, POLLIN, 0}};
    // There is no timeout, so the stop descriptor has to be in this set: on a quiet network
    // nothing else would wake the thread to end it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      WriteLog(L"[BroadcastThread] poll, lastError: %d\n", errno);
      return LoopEnd::kSocketError;
    }
    if (fds[0].revents != 0) continue;  // stopped: the loop test ends it
    if (fds[1].revents == 0) continue;

    // Zeroed, one byte more than a probe may have: the probe is always terminated.
    char buffer[kProbeMax + 1] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_DONTWAIT is needed even after poll: Linux may still drop a reported datagram for a bad
    // checksum, and a blocking read would no longer watch the stop descriptor. An error event
    // without data also gets here, and recvfrom then yields its errno.
    const ssize_t got = ::recvfrom(sock, buffer, kProbeMax, MSG_TRUNC | MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      WriteLog(L"[BroadcastThread] recvfrom, ret: %d, lastError: %d\n", -1, errno);
      return LoopEnd::kSocketError;
    }
    LogAddress(L"[BroadcastThread] recvfrom <== IP: %d.%d.%d.%d, port: %d\n", from);
    // This must precede the string compare: a 9-byte datagram that begins with "VELMAR\0" leaves
    // the same buffer as a real probe, and only got = 9 tells them apart.
    if (static_cast<size_t>(got) > kProbeMax) {
      // MSG_TRUNC gave its whole length. Not a probe; the socket is fine.
      WriteLog(L"[BroadcastThread] recvfrom, ret: %d, lastError: %d\n", static_cast<int>(got), EMSGSIZE);
      WriteLog(L"[BroadcastThread] datagram longer than %d bytes, ignored\n", static_cast<int>(kProbeMax));
      continue;
    }
    if (std::strcmp(buffer, VELMAR_DISCOVERY_PROBE) != 0) {
      const std::wstring signature(buffer, buffer + std::strlen(buffer));
      WriteLog(L"[BroadcastThread] token not match! unknown signature %ls\n", signature.c_str());
      continue;
    }
    const BROADCAST_DATA reply = info.Reply();
    // The dump is optional, and calling an empty std::function would throw. Reply has released its
    // lock by now, so a slow dump does not hold up the setters.
    if (dump) dump(reply);
    if (::sendto(sock, &reply, sizeof reply, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), fromLen) !=
        static_cast<ssize_t>(sizeof reply)) {
      // A sender this socket cannot answer (a broadcast source, port 0): the next probe is served.
      WriteLog(L"[BroadcastThread] sendto, ret: %d, lastError: %d\n", -1, errno);
      continue;
    }
    LogAddress(L"[BroadcastThread] sendto ==> IP: %d.%d.%d.%d, port: %d\n", from);
  }
  return LoopEnd::kStopped;
}

}  // namespace

SrvBroadcastInfo::SrvBroadcastInfo(std::shared_ptr<const SrvFlagsByte::Cell> flags) : flags_(std::move(flags)) {}

// The cut is what keeps Reply within bounds: it copies name_ into 16 units without a check of its
// own. A 20-unit name keeps its first 15, which leaves the last unit 0.
void SrvBroadcastInfo::SetComputerName(std::u16string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  name_.assign(name.substr(0, kMaxNameUnits));
}

// Both numbers change under one lock, so a reply cannot pair a new major with an old minor.
void SrvBroadcastInfo::SetOsVersion(uint8_t major, uint8_t minor) {
  std::lock_guard<std::mutex> lock(mu_);
  major_ = major;
  minor_ = minor;
}


BROADCAST_DATA SrvBroadcastInfo::Reply() const {
  BROADCAST_DATA reply{};
  reply.magic0 = VELMAR_BROADCAST_MAGIC0;
  reply.magic1 = VELMAR_BROADCAST_MAGIC1;
  reply.OS_type = 0;
  std::lock_guard<std::mutex> lock(mu_);
  char16_t name[16] = {};  // the last unit stays 0
  std::copy(name_.begin(), name_.end(), name);
  std::memcpy(reply.computerName, name, sizeof name);
  reply.OS_ver_major = major_;
  reply.OS_ver_minor = minor_;
  reply.OS_extra = flags_->load();
  return reply;
}

void BroadcastThread(SrvThreadRun& run, const std::shared_ptr<const SrvBroadcastInfo>& info, uint16_t port,
                     const SrvReplyDump& dump) {
  __THREAD_PARAM_INFO& param = run.Param();
  WriteLog(L"[BroadcastThread] ==>\n");
  // A first socket and its re-creations.
  for (int recreationsLeft = kRecreations; run.KeepRunning(); --recreationsLeft) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
      WriteLog(L"[BroadcastThread] socket, ret: %d, lastError: %d\n", -1, errno);
      break;
    }
    param.hSocket.store(sock.get());
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      WriteLog(L"[BroadcastThread] setsockopt, ret: %d, lastError: %d\n", -1, errno);
      break;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      WriteLog(L"[BroadcastThread] bind, ret: %d, lastError: %d\n", -1, errno);
      break;
    }
    WriteLog(L"[BroadcastThread] SocketPort: %d\n", static_cast<int>(port));
    if (ServeProbes(run, sock.get(), *info, dump) == LoopEnd::kStopped) break;
    if (recreationsLeft == 0) {
      WriteLog(L"[BroadcastThread] retry remaining: %d, close the thread\n", recreationsLeft);
      break;
    }
    WriteLog(L"[BroadcastThread] retry remaining: %d, close and re-create broadcast socket\n", recreationsLeft);
    // Cleared before sock goes out of scope and closes the descriptor, so the record does not name
    // a closed socket while the next one is made.
    param.hSocket.store(-1);
  }
  param.hSocket.store(-1);
  WriteLog(L"[BroadcastThread] <==\n");
}

SrvDiscovery::SrvDiscovery(std::shared_ptr<const SrvBroadcastInfo> info, SrvReplyDump dump, CVelmar_SrvDlg* owner,
                           uint16_t port, std::chrono::milliseconds stopTimeout)
    : info_(std::move(info)),
      dump_(std::move(dump)),
      port_(port),
      thread_({L"CVelmar_SrvDlg::StopThread_Broadcast", L"m_pThread_BC", "BroadcastThread"}, stopTimeout, owner) {}

void SrvDiscovery::StartThread_Broadcast() {
  WriteLog(L"[CVelmar_SrvDlg::StartThread_Broadcast] ==>\n");
  StopThread_Broadcast();
  // The lambda holds copies of the members instead of this, so the thread body does not depend on
  // the SrvDiscovery object.
  thread_.Start(
      [info = info_, port = port_, dump = dump_](SrvThreadRun& run) { BroadcastThread(run, info, port, dump); });
  WriteLog(L"[CVelmar_SrvDlg::StartThread_Broadcast] <==\n");
}

SrvThread::StopResult SrvDiscovery::StopThread_Broadcast() { return thread_.Stop(); }
