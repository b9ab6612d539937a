/*
 * Plays the server side of one XMPP sign-in for a single client on a loopback socket. The
 * constructor listens and starts Run on a thread, which reads the stream header and then either
 * records clear text or upgrades to TLS, offers the mechanisms and records what follows. Messages
 * are recognised by searching the bytes for marker text, not by parsing. The received text, the
 * error and the connection's descriptor are shared with the test's thread under mutex_. Stop shuts
 * the sockets down to wake Run, joins it and only then closes the listener.
 */
#include "fake_xmpp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Boost.Asio 1.74, which needs std::exchange under C++20
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>

namespace zxmpp::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The stream element stays open, as an XMPP stream does for its whole life. It is sent a second
// time after TLS, where the stream starts anew.
constexpr const char* kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "from='localhost' id='fake' version='1.0'>";

// Works on the plain socket and on the TLS stream. Reads are appended whole, so data may run past
// the marker, and a later call finds such text without reading again. Searching the collected text
// also catches a marker split over two reads.
template <typename Stream>
bool ReadUntil(Stream& s, std::string* data, const std::string& marker, size_t from = 0) {
  char buffer[4096];
  while (data->find(marker, from) == std::string::npos) {
    boost::system::error_code ec;
    size_t n = s.read_some(asio::buffer(buffer), ec);
    if (ec) return false;
    data->append(buffer, n);
  }
  return true;
}

// A stream header is complete at the '>' after "<stream:stream".
template <typename Stream>
bool ReadHeader(Stream& s, std::string* data, size_t from) {
  if (!ReadUntil(s, data, "<stream:stream", from)) return false;
  // The search starts at the tag, because in "<?xml ...?><stream:stream ...>" the first '>' ends
  // the declaration.
  return ReadUntil(s, data, ">", data->find("<stream:stream", from));
}

}  // namespace

// Needs the openssl command line tool. Its error output is dropped, so a failure shows only as
// false.
bool MakeTestCertificate(const std::string& dir, const std::string& host) {
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                              "-subj /CN=" + host + " -addext subjectAltName=DNS:" + host + " -keyout '" + dir + "/" +
                              host + ".key' -out '" + dir + "/" + host + ".crt' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

FakeXmppServer::FakeXmppServer(std::string certFile, std::string keyFile, FakeServerOptions options)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), options_(std::move(options)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // sin_port is still 0, so the kernel picks a free port and getsockname reads it back. On failure
  // port_ stays 0 and no thread starts, which is how a test can tell.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listenFd_, 4) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = "cannot listen";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Last step: port_ and listenFd_ are set before the thread exists, so they need no lock.
  thread_ = std::thread([this] { Run(); });
}

FakeXmppServer::~FakeXmppServer() { Stop(); }

// The listener is closed after the join, so its descriptor number can't be reused while Run may
// still be in accept4. A second call, such as the destructor's, finds nothing left to do.
void FakeXmppServer::Stop() {
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);  // wakes accept
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connFd_ >= 0) shutdown(connFd_, SHUT_RDWR);  // wakes a read
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

std::string FakeXmppServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::string FakeXmppServer::Error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void FakeXmppServer::Run() {
  auto fail = [this](const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before finished_, so a test that sees Finished can read the reason.
    error_ = why;
    finished_ = true;
  };
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail("no client");
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), fd);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connFd_ = fd;
  }
  // Stop may shut the connection down until it is closed here, under the same lock.
  struct Closer {
    FakeXmppServer* self;
    tcp::socket& socket;
    // Runs on every return from here on. Being declared after the socket it is destroyed first,
    // and connFd_ is cleared before the descriptor is closed.
    ~Closer() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->connFd_ = -1;
      boost::system::error_code ignored;
      socket.close(ignored);
    }
  } closer{this, socket};
  std::string features;
  for (const std::string& m : options_.mechanisms) features += "<mechanism>" + m + "</mechanism>";
  features = "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + features +
             "</mechanisms></stream:features>";

  std::string data;
  if (!ReadHeader(socket, &data, 0)) return fail("no stream header");
  boost::system::error_code ec;
  if (!options_.offerStarttls) {
    asio::write(socket, asio::buffer(std::string(kHeader) + features), ec);
    // Whatever the client says now would travel in the clear.
    const size_t start = data.size();
    char buffer[4096];
    for (;;) {
      size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      data.append(buffer, n);
      std::lock_guard<std::mutex> lock(mutex_);
      // Refreshed after each read, so a test can look before the client has gone.
      received_ = data.substr(start);
    }
    finished_ = true;
    return;
  }
  asio::write(socket,
              asio::buffer(std::string(kHeader) +
                           "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
                           "</stream:features>"),
              ec);
  if (!ReadUntil(socket, &data, "<starttls")) return fail("no starttls");
  // The result isn't checked: if the client has gone, the handshake below fails and reports it.
  ReadUntil(socket, &data, ">", data.find("<starttls"));
  asio::write(socket, asio::buffer("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + options_.afterProceed), ec);

  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(certFile_);
  ctx.use_private_key_file(keyFile_, asio::ssl::context::pem);
  // Holds the socket by reference, so closing it remains Closer's task.
  asio::ssl::stream<tcp::socket&> tls(socket, ctx);
  tls.handshake(asio::ssl::stream_base::server, ec);
  // A client that rejects the certificate ends up here, with tlsDone_ still false.
  if (ec) return fail("TLS handshake: " + ec.message());
  tlsDone_ = true;
  std::string secure;
  if (!ReadHeader(tls, &secure, 0)) return fail("no stream header after TLS");
  asio::write(tls, asio::buffer(std::string(kHeader) + features), ec);
  // First position after the client's second stream header; the header itself is not recorded.
  const size_t start = secure.find('>', secure.find("<stream:stream")) + 1;
  char buffer[4096];
  bool answered = false;
  for (;;) {
    size_t n = tls.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    secure.append(buffer, n);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_ = secure.substr(start);
    }
    // Searched in all the text so far, so a tag split over two reads is found. The text stays in
    // the buffer, and the flag keeps later reads from answering again. Reading goes on until the
    // client hangs up or Stop is called.
    if (!answered && secure.find("</auth>", start) != std::string::npos) {
      answered = true;
      asio::write(tls, asio::buffer(std::string("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>")), ec);
    }
  }
  finished_ = true;
}

}  // namespace zxmpp::testing
