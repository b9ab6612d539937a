/*
 * Carries one socket descriptor from creation to close and turns its readiness into calls on the
 * dialog. A listening socket goes through Create, Listen and Accept, which passes the new
 * descriptor to another socket's Attach; Listen and Attach both end in Watch, which ties a fresh
 * notifier to m_fd. An activation runs OnReadable, which mutes the notifier and picks OnAccept,
 * OnReceive or OnClose. Close and Detach drop the notifier before giving up the descriptor, so no
 * enabled notifier is left on a number the system may reuse.
 */
#include "tilvo_socket.h"

#include <QSocketNotifier>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "srv_dlg.h"
#include "srv_log.h"
#include "srv_receive.h"

namespace {

// Either output may be null; neither is written on failure. The port leaves network order: bytes
// 0x1F 0x90 become 8080.
bool AddressText(const sockaddr_in& addr, std::string* address, uint16_t* port) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text))) return false;
  if (address) *address = text;
  if (port) *port = ntohs(addr.sin_port);
  return true;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

TilvoSocket::TilvoSocket() = default;

TilvoSocket::~TilvoSocket() { Close(); }

bool TilvoSocket::Create(uint16_t port) {
  Close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    m_lastError = errno;
    return false;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved before ::close, which may overwrite errno.
    m_lastError = errno;
    ::close(fd);
    return false;
  }
  // Set only once bind has succeeded, so a failed Create leaves the socket closed.
  m_fd = fd;
  return true;
}

bool TilvoSocket::Listen(int backlog) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return false;
  }
  if (::listen(m_fd, backlog) != 0) {
    m_lastError = errno;
    return false;
  }
  // Sends later activations down OnReadable's accept branch.
  m_listening = true;
  Watch();
  return true;
}

bool TilvoSocket::Accept(TilvoSocket& into) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return false;
  }
  // Accepting re-enables the accept notification, whatever comes of it.
  if (m_notifier) m_notifier->setEnabled(true);
  const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    m_lastError = errno;
    return false;
  }
  // Reached only with a new descriptor; a failed accept leaves `into` as it was.
  into.Attach(fd);
  return true;
}

// The notifier may be the one whose signal is running (a close from inside a notification):
// it goes once control is back in the event loop.
void TilvoSocket::DropNotifier() {
  if (!m_notifier) return;
  m_notifier->setEnabled(false);
  m_notifier.release()->deleteLater();
}

void TilvoSocket::Close() {
  DropNotifier();
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_listening = false;
}

// Does not close the descriptor: that duty passes to the caller, who gets -1 if there was none.
int TilvoSocket::Detach() {
  DropNotifier();
  const int fd = m_fd;
  m_fd = -1;
  m_listening = false;
  return fd;
}

void TilvoSocket::Attach(int fd) {
  // Runs even for a negative fd, so Attach(-1) amounts to Close.
  Close();
  if (fd < 0) return;
  SetNonBlocking(fd);
  m_fd = fd;
  Watch();
}

long TilvoSocket::Receive(void* buffer, size_t size) {
  if (m_fd < 0) {
    m_lastError = EBADF;
    return -1;
  }
  // Enabled before the read, so leftovers signal again: with 10 bytes waiting and a size of 4, the
  // other 6 raise another notification.
  if (m_notifier) m_notifier->setEnabled(true);
  const ssize_t n = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
  if (n < 0) m_lastError = errno;
  return static_cast<long>(n);
}

long TilvoSocket::ReceiveInto(SrvReceiveState& state, SrvWindowPoster& poster) {
  // The error comes back as a negative errno value here; m_lastError is not touched.
  if (m_fd < 0) return -EBADF;
  if (m_notifier) m_notifier->setEnabled(true);
  return static_cast<long>(state.ReceiveAndPost(m_fd, poster));
}

bool TilvoSocket::GetSockName(std::string* address, uint16_t* port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return AddressText(addr, address, port);
}

bool TilvoSocket::GetPeerName(std::string* address, uint16_t* port) const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (m_fd < 0 || ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  return AddressText(addr, address, port);
}

uint16_t TilvoSocket::LocalPort() const {
  uint16_t port = 0;
  return GetSockName(nullptr, &port) ? port : 0;
}

bool TilvoSocket::IsUnixDomain() const {
  // Large enough for an address of any family, since the family is what is being asked.
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  return m_fd >= 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_UNIX;
}

bool TilvoSocket::SetNoDelay() {
  const int on = 1;
  return m_fd >= 0 && ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 &&
         ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0;
}

void TilvoSocket::Watch() {
  DropNotifier();
  m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
  connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

void TilvoSocket::OnReadable() {
  if (m_fd < 0 || !m_notifier) return;
  // The notifier is level-triggered; the kind stays off until the call that re-enables it.
  m_notifier->setEnabled(false);
  if (m_listening) {
    OnAccept(0);
    return;
  }
  char byte;
  // Peeking leaves the byte queued, so the handler's own read still gets it.
  const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    OnReceive(0);
  } else if (n == 0) {
    OnClose(0);  // the close comes once
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    // No handler runs in this case, so nothing else would turn the notifier back on.
    if (m_notifier) m_notifier->setEnabled(true);
  } else {
    OnClose(errno);
  }
}

void TilvoSocket::OnReceive(int error) {
  if (error == 0 && m_pDlg) m_pDlg->OnReceive(this);
}

void TilvoSocket::OnAccept(int error) {
  if (error == 0 && m_pDlg) m_pDlg->OnAccept(this);
}

void TilvoSocket::OnClose(int error) {
  if (error != 0) {
    WriteLog(L"[TilvoSocket::OnClose] error: %d, ignored\n", error);
    return;
  }
  // The dialog is not told which socket closed, and m_fd stays open until Close is called.
  if (m_pDlg) m_pDlg->OnClose();
}
