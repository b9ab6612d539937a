// fake_http_server: a scripted HTTP and HTTPS server on 127.0.0.1, for tests and demos.
//
//   fake_http_server --control PATH [--cert PEM --key PEM] [--watch-stdin]
//
// It listens on two free ports, plain and (with --cert and --key) TLS, and prints
// "READY <plain port> <tls port>" (tls port 0 without a certificate) once both listen.
// Tests script it through the Unix control socket, one line per command and one per answer:
//   route PATH STATUS FRAMING STALL BODYFILE [HEADERHEX]...  -> ok
//       FRAMING "length" (Content-Length) or "chunked"; STALL -1, or the number of body
//       bytes as sent on the wire (chunk framing included) after which the server stops
//       sending and holds the connection open; BODYFILE a file read now, or "-" for none;
//       each HEADERHEX one "Name: value" line, hex-encoded. PATH is matched without the query.
//   pace PATH BYTES_PER_SECOND                            -> ok
//       the route's body goes out at that rate, in tenths of a second (0: at once)
//   clear                                                 -> ok   (every route gone)
//   requests                                              -> ok <count>
//   request I                                             -> ok METHOD TARGETHEX UAHEX CTHEX BODYHEX
//       (I from 0 in order of arrival; each hex field "-" when empty)
// A path without a route gets 404. SIGTERM ends it; with --watch-stdin, so does the end of
// stdin (the test that started it is gone).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>  // before asio: Boost 1.74 uses std::exchange without it
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

struct Route {
  int status = 200;
  bool chunked = false;
  long long stall = -1;
  long long pace = 0;  // body bytes per second, 0: all at once
  std::vector<std::string> headers;
  std::string body;
};

struct LoggedRequest {
  std::string method, target, userAgent, contentType, body;
};

std::mutex g_mutex;  // guards g_routes and g_requests; takes no other lock
std::map<std::string, Route> g_routes;
std::vector<LoggedRequest> g_requests;

std::string Hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> Unhex(const std::string& s) {
  if (s == "-") return std::string();
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = s.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// The body as it goes on the wire: as is, or cut into chunks of odd sizes so that chunk
// boundaries fall anywhere in the client's reads.
std::string WireBody(const Route& r) {
  if (!r.chunked) return r.body;
  std::string out;
  static const size_t sizes[] = {1, 4093, 17, 32771, 1000};
  size_t pos = 0, i = 0;
  while (pos < r.body.size()) {
    const size_t n = std::min(sizes[i++ % std::size(sizes)], r.body.size() - pos);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", n);
    out += len;
    out.append(r.body, pos, n);
    out += "\r\n";
    pos += n;
  }
  out += "0\r\n\r\n";
  return out;
}

std::string Head(const Route& r, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     std::string(http::obsolete_reason(static_cast<http::status>(r.status))) +
                     "\r\n";
  for (const auto& h : r.headers) head += h + "\r\n";
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  return head + "\r\n";
}

template <class Stream>
void Serve(Stream& stream) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64u * 1024u * 1024u);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    const auto& req = parser.get();
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    Route route;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_requests.push_back({std::string(req.method_string()), target,
                            std::string(req[http::field::user_agent]),
                            std::string(req[http::field::content_type]), req.body()});
      const auto it = g_routes.find(path);
      if (it != g_routes.end()) {
        route = it->second;
      } else {
        route.status = 404;
        route.body = "no route for " + path + "\n";
      }
    }
    const bool keepAlive = req.keep_alive() && route.stall < 0;
    const std::string head = Head(route, keepAlive);
    std::string out = head;
    if (req.method() != http::verb::head) {
      std::string wire = WireBody(route);
      if (route.stall >= 0 && static_cast<size_t>(route.stall) < wire.size()) {
        wire.resize(static_cast<size_t>(route.stall));
      }
      out += wire;
    }
    if (route.pace > 0 && out.size() > head.size()) {
      // A slow server: a tenth of the rate every tenth of a second.
      const size_t slice = static_cast<size_t>(std::max<long long>(1, route.pace / 10));
      asio::write(stream, asio::buffer(out.data(), head.size()), ec);
      for (size_t pos = head.size(); !ec && pos < out.size(); pos += slice) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        asio::write(stream, asio::buffer(out.data() + pos, std::min(slice, out.size() - pos)), ec);
      }
    } else {
      asio::write(stream, asio::buffer(out), ec);
    }
    if (ec) return;
    if (route.stall >= 0) {
      // Hold the connection, sending nothing, until the client gives up.
      char sink[4096];
      while (!ec) stream.read_some(asio::buffer(sink), ec);
      return;
    }
    if (!keepAlive) return;
  }
}

void ServePlain(Tcp::socket socket) { Serve(socket); }

void ServeTls(Tcp::socket socket, asio::ssl::context& ctx) {
  asio::ssl::stream<Tcp::socket> stream(std::move(socket), ctx);
  error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;  // e.g. the client did not trust the certificate
  Serve(stream);
}

std::string Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "route") {
    std::string path, framing, bodyFile;
    Route r;
    if (!(in >> path >> r.status >> framing >> r.stall >> bodyFile)) return "error syntax";
    if (framing != "length" && framing != "chunked") return "error framing";
    r.chunked = framing == "chunked";
    if (bodyFile != "-") {
      std::ifstream f(bodyFile, std::ios::binary);
      if (!f) return "error body file";
      r.body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::string hex;
    while (in >> hex) {
      auto h = Unhex(hex);
      if (!h) return "error header";
      r.headers.push_back(*h);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_routes[path] = std::move(r);
    return "ok";
  }
  if (cmd == "pace") {
    std::string path;
    long long rate = 0;
    if (!(in >> path >> rate) || rate < 0) return "error syntax";
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_routes.find(path);
    if (it == g_routes.end()) return "error no route";
    it->second.pace = rate;
    return "ok";
  }
  if (cmd == "clear") {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_routes.clear();
    return "ok";
  }
  if (cmd == "requests") {
    std::lock_guard<std::mutex> lock(g_mutex);
    return "ok " + std::to_string(g_requests.size());
  }
  if (cmd == "request") {
    size_t i = 0;
    if (!(in >> i)) return "error syntax";
    std::lock_guard<std::mutex> lock(g_mutex);
    if (i >= g_requests.size()) return "error index";
    const auto& r = g_requests[i];
    return "ok " + r.method + " " + Hex(r.target) + " " + Hex(r.userAgent) + " " +
           Hex(r.contentType) + " " + Hex(r.body);
  }
  return "error unknown command";
}

void ServeControl(Local::socket socket) {
  asio::streambuf buf;
  error_code ec;
  for (;;) {
    asio::read_until(socket, buf, '\n', ec);
    if (ec) return;
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    const std::string answer = Control(line) + "\n";
    asio::write(socket, asio::buffer(answer), ec);
    if (ec) return;
  }
}

template <class Acceptor, class Handler>
void AcceptLoop(Acceptor& acceptor, Handler handler) {
  for (;;) {
    error_code ec;
    auto socket = acceptor.accept(ec);
    if (ec) continue;
    std::thread([handler, s = std::move(socket)]() mutable {
      try {
        handler(std::move(s));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_http_server: connection: %s\n", e.what());
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string control, cert, key;
  bool watchStdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (a == "--cert" && i + 1 < argc) {
      cert = argv[++i];
    } else if (a == "--key" && i + 1 < argc) {
      key = argv[++i];
    } else if (a == "--watch-stdin") {
      watchStdin = true;
    } else {
      std::fprintf(stderr, "usage: fake_http_server --control PATH [--cert PEM --key PEM] "
                           "[--watch-stdin]\n");
      return 2;
    }
  }
  if (control.empty()) {
    std::fprintf(stderr, "fake_http_server: --control is required\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    Tcp::acceptor plain(io, Tcp::endpoint(loopback, 0));
    std::optional<Tcp::acceptor> tls;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    if (!cert.empty()) {
      ctx.use_certificate_chain_file(cert);
      ctx.use_private_key_file(key, asio::ssl::context::pem);
      tls.emplace(io, Tcp::endpoint(loopback, 0));
    }
    ::unlink(control.c_str());
    Local::acceptor controlAcceptor(io, Local::endpoint(control));

    std::thread([&] { AcceptLoop(plain, [](Tcp::socket s) { ServePlain(std::move(s)); }); })
        .detach();
    if (tls) {
      std::thread([&] {
        AcceptLoop(*tls, [&ctx](Tcp::socket s) { ServeTls(std::move(s), ctx); });
      }).detach();
    }
    std::thread([&] {
      AcceptLoop(controlAcceptor, [](Local::socket s) { ServeControl(std::move(s)); });
    }).detach();

    std::printf("READY %u %u\n", static_cast<unsigned>(plain.local_endpoint().port()),
                tls ? static_cast<unsigned>(tls->local_endpoint().port()) : 0u);
    std::fflush(stdout);
    if (watchStdin) {
      char c[256];
      while (::read(0, c, sizeof c) > 0) {
      }
    } else {
      for (;;) ::pause();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_http_server: %s\n", e.what());
    ::_exit(1);
  }
  // Connection threads may sit in blocking calls on sockets; leave without unwinding them.
  ::_exit(0);
}
