// The server's socket: a non-blocking TCP descriptor whose notifications (a connection to
// accept, bytes to read, the peer's close) reach the main dialog on the GUI thread through a
// QSocketNotifier. As with Windows' asynchronous sockets, a notification kind comes again only
// after the call that re-enables it: a listening socket's after Accept, a connection's read
// after Receive. A notification with an error (a reset connection) is dropped.
#pragma once

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CVelmar_SrvDlg;
class QSocketNotifier;
class SrvReceiveState;
class SrvWindowPoster;

class TilvoSocket : public QObject {
  Q_OBJECT
 public:
  TilvoSocket();
  ~TilvoSocket() override;
  TilvoSocket(const TilvoSocket&) = delete;
  TilvoSocket& operator=(const TilvoSocket&) = delete;

  CVelmar_SrvDlg* m_pDlg = nullptr;

  // A TCP socket on any local address and `port`, non-blocking, SO_REUSEADDR (a port left in
  // TIME_WAIT by the last tablet is bound again at once). false with errno kept in LastError.
  bool Create(uint16_t port);
  bool Listen(int backlog);
  // Takes one pending connection into `into` (closed first); false when there was none.
  bool Accept(TilvoSocket& into);
  void Close();
  // The descriptor, -1 when none is attached.
  int Handle() const { return m_fd; }
  bool IsOpen() const { return m_fd >= 0; }
  // Hands the descriptor over; this socket no longer has one.
  int Detach();
  // Takes over a connected descriptor (made non-blocking) and watches it.
  void Attach(int fd);

  // One non-blocking read: bytes read, 0 at the peer's close, -1 on an error (nothing waiting
  // included).
  long Receive(void* buffer, size_t size);
  // One read into a connection's receive state, which posts each message it completes.
  long ReceiveInto(SrvReceiveState& state, SrvWindowPoster& poster);
  bool GetSockName(std::string* address, uint16_t* port) const;
  bool GetPeerName(std::string* address, uint16_t* port) const;
  // The local port, 0 when unknown.
  uint16_t LocalPort() const;
  // A Unix-domain connection (never one the listening sockets accepted).
  bool IsUnixDomain() const;
  int LastError() const { return m_lastError; }
  bool SetNoDelay();

  // Notifications; error 0 reaches the dialog, any other is dropped.
  virtual void OnReceive(int error);
  virtual void OnAccept(int error);
  virtual void OnClose(int error);

 private:
  void Watch();
  void DropNotifier();
  void OnReadable();

  int m_fd = -1;
  bool m_listening = false;
  int m_lastError = 0;
  std::unique_ptr<QSocketNotifier> m_notifier;
};
