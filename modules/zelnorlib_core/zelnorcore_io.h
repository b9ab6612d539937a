// The core's Asio objects, Global.Io: the two I/O services and their work guards, the Wi-Fi
// acceptors, the discovery socket and the usbmuxd ring. Only the files that do the I/O include
// this; Global holds it from its construction to its destruction.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/circular_buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "velmar/velmar_protocol.h"
#include "zelnorcore_global.h"

using IoWork = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct ZELNOR_GLOBAL_IO {
  // The port service (Wi-Fi and tunnel sockets, the port connections of USB tablets) and the
  // USB service (USB control connections); one thread each, both in Global.IoThreadGroup. A
  // work object keeps a service running while the core is started. Declared first: the
  // sockets below go before them.
  boost::asio::io_context IoVelmarPortService;
  boost::asio::io_context IoUSBCService;
  std::optional<IoWork> IoVelmarPortServiceWork;
  std::optional<IoWork> IoUSBCServiceWork;

  // Wi-Fi acceptors by port type. Opened and closed from several threads (GUI, I/O, START),
  // so every change happens under Global.AcceptorMutex.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> ClientAcceptorArray[VELMAR_PORT_TYPE_COUNT];

  // Discovery socket and the sender of the last datagram; under Global.BroadcastSocketMutex.
  std::shared_ptr<boost::asio::ip::udp::socket> BroadcastSocket;
  boost::asio::ip::udp::endpoint BroadcastSender{boost::asio::ip::udp::v4(), 0};

  // The ring the bytes of the usbmuxd listening connection (Global.iTunesMuxdConnection) are
  // reassembled in; touched only by its read completion and by start-up.
  boost::circular_buffer<uint8_t> MuxdReadBuffer;
};

// The body of an I/O thread; a handler's exception is logged and the service goes on.
void ZelnorCore_RunIoService(boost::asio::io_context& service, const char* name);
