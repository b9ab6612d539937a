// tablet_sim: plays a tablet against a running PC, one line per step.
//
//   tablet_sim [--profile core|srv] [--server ADDR] [--discover-to ADDR] [--source ADDR] [--name NAME]
//              [--code CODE] [--native WxH] [--monitor INDEX] [--timeout MS] [--client-extra BITS]
//              [--video] [--png PATH] [--cursor-png PATH] [--steps STEP,STEP,...]
//              [--usb FOLDER [--usb-ports LIST] [--usb-wait MS]]
//              [--tunnel ACCOUNT [--tunnel-streams LIST] [--tunnel-desc TEXT]]
//
// --profile srv speaks to the standalone server in its own forms from the start: the probe
// "VELMAR" with its NUL, byte 37 of the discovery reply read as the server's flags, the
// 1311-byte server information, its admission errors (3: wrong code, 1: the user said no), its
// keep-alive notifications (counted, never answered), the key-lock state before the START
// answer, and CANCEL answered {1, 0} before the server closes every connection. Without
// --profile the tablet speaks to the core, and turns to the server's forms when the server
// information has the server's size; --profile core never does.
//
// With --usb the tablet is on a USB cable: it listens on Unix sockets FOLDER/port-<N>, and the
// connect step waits for the PC's control connection on port-5110, asks for the ports of LIST
// (default CONTROL,DATA,HID,CURSOR) one at a time and runs the session on the connections the
// PC makes. The PC's answers are the core's (a RESPONSE) unless --profile srv (the server keeps
// the request's major 0). Progress lines start with "tablet_sim: usb: "; the run ends with
//   tablet_sim: usb: keepalives=N
// (the PC's keep-alives on the control connection). The socket files are removed on exit.
//
// With --tunnel the tablet comes through the Google tunnel: the connect step signs in to the
// XMPP service as ACCOUNT/tablet with the token in $TABLET_SIM_TOKEN (server, port, CA file,
// caps host and ICE addresses from ZELNOR_XMPP_SERVER, ZELNOR_XMPP_PORT, ZELNOR_XMPP_CA_FILE,
// ZELNOR_XMPP_CAPS_HOST, ZELNOR_ICE_ADDRESSES), waits for the PC's presence, opens the tunnel
// streams of LIST (default 0,1; "zelnor_tunnel:1:N", or TEXT as it stands) and runs the session
// with stream 0 as its CONTROL connection (cursor, sound and input too) and stream 1 as DATA.
// With --profile srv the PC is the standalone server, which signs in to the same account with
// its password: its answers, keep-alive notifications, key-lock state, CURSOR_ENTERED, cursor
// and sound packets all come on stream 0, each checked in the server's form, and its screen on
// stream 1. Progress lines start with "tablet_sim: tunnel: " ("signed in as ...", "found the
// PC ...", "stream N open", "READY"). A second connect opens fresh streams on the same sign-in.
//
// Input steps send DATA packets on the HID connection. Every lock-key notification the PC sent
// is printed once, when a keys: step looks at them or at the end, as
//   tablet_sim: key-changed caps=C num=N scroll=S bytes=01 02 03 00 04 00 04 00 00 00 C N S 00
//
// With video on, the screen stream is decoded and the run ends with one line for scripts:
//   tablet_sim: video: frames=N decoded=N errors=N rejected=N dropped=N bytes=N size=WxH fps=F png=PATH
// (png=- when no file was asked for).
//
// Cursor and sound packets are always checked (a broken one fails the run). When any came, or
// when a sound: step ran, the run ends with lines for scripts:
//   tablet_sim: cursor: kind=K position=N image=N          (one per kind seen)
//   tablet_sim: cursor: packets=N position=N image=N rejected=N last=X,Y inside=I image n=N png=PATH
//   tablet_sim: cursor: entered=N    (the server's CURSOR_ENTERED notifications on the control
//                                     connection; server profile, or when any came)
//   tablet_sim: sound: packets=N frames=N rejected=N errors=N bytes=N rate=R channels=C frame_bytes=N
//               left_hz=F right_hz=F left_rms_db=D right_rms_db=D                  (one line)
// (image n=0 before the first image; png=- when no file was asked for or none came).
//
// Exit status: 0 when every step passed, 1 when one failed (the line says why), 2 for a bad
// command line.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tablet_sim.h"
#include "tablet_sim_tunnel.h"
#include "tablet_sim_usb.h"
#include "zelnor/utf16.h"

namespace {

using namespace tablet_sim;

// Taken when no --steps is given. The USB and tunnel lists below leave out discover, because
// Discover fails for such a tablet and a failed step ends the run.
constexpr const char* kDefaultSteps = "discover,connect,wait:1,stop";
constexpr const char* kDefaultUsbSteps = "connect,wait:1,stop";
constexpr const char* kDefaultTunnelSteps = "connect,wait:1,stop";
// Milliseconds. It is a long because the usage text prints it with %ld; Options narrows it to int,
// which 60000 fits.
constexpr long kDefaultUsbWaitMs = 60000;

// Asked for (--help): on stdout with status 0; after a bad argument: on stderr with status 2.
int Usage(bool asked = false) {
  // The text holds four conversions, in the order %s, %ld, %s, %s, and the arguments after it must
  // keep that order and those types. A new default shown in the middle of the text needs its
  // argument inserted at the matching place, and a literal percent sign has to be doubled.
  std::fprintf(asked ? stdout : stderr,
               "usage: tablet_sim [--profile core|srv] [--server ADDR] [--discover-to ADDR] [--source ADDR]\n"
               "                  [--name NAME] [--code CODE] [--native WxH] [--monitor INDEX] [--timeout MS]\n"
               "                  [--client-extra BITS] [--video] [--png PATH] [--cursor-png PATH]\n"
               "                  [--steps STEP,STEP,...] [--usb FOLDER [--usb-ports LIST] [--usb-wait MS]]\n"
               "                  [--tunnel ACCOUNT [--tunnel-streams LIST] [--tunnel-desc TEXT]]\n"
               "steps: discover connect certify confirm setdevice srvinfo resolution[:WxH[:INDEX]] start\n"
               "       stop-stream extend:on[:WxH] extend:off entered:COUNT[:SECONDS]\n"
               "       chk cancel view:PAGE queue:COUNT wait:SECONDS frames:COUNT[:SECONDS] stop drop\n"
               "       drop:CONNECTION (control, data, sound, hid, cursor) keepalives:COUNT[:SECONDS]\n"
               "       no-data:CONNECTION invalid-data:CONNECTION (the server's PORT_NO_DATA, PORT_INVALID_DATA)\n"
               "       sound:on sound:off cursors:COUNT[:SECONDS] sounds:COUNT[:SECONDS]\n"
               "input: tap:X,Y move:X,Y rel:DX,DY[,WHEEL] type:TEXT key:NAME|USAGE caps keys:CNS\n"
               "       raw:MINOR:HEX (any DATA payload as it stands, e.g. raw:3:0100 is a short mouse packet)\n"
               "  tap and move: pixels of what the tablet shows (its display, or the whole desktop);\n"
               "  keys: waits for a lock-key notification with caps, num, scroll = C N S (0, 1, x: any)\n"
               "default steps: %s\n"
               "--profile: the PC's wire forms: core (the tray program's service) or srv (the standalone\n"
               "       server); default: the core's, the server's once the server information has its size\n"
               "keepalives: waits for COUNT keep-alives of the PC in all (default 10 s)\n"
               "cancel: the core answers nothing; the server answers and closes every connection\n"
               "resolution: SET_RESOLUTION of the native size (or WxH) on --monitor (or INDEX), default the\n"
               "       first display of srvinfo, else the whole desktop (100)\n"
               "extend: DISP_EXTEND on at the native size (or WxH), or off; the server follows a granted one\n"
               "       with SRV_STATUS_CHANGED, which the step waits for\n"
               "entered: waits for COUNT CURSOR_ENTERED notifications of the server in all (default 10 s)\n"
               "--server: default the first PC that answered discover, else 127.0.0.1\n"
               "--code: confirm with automatic admission and this code (default: passive admission)\n"
               "--client-extra: the feature bits setdevice announces (4: the tablet takes SCREEN_EX)\n"
               "--video: decode the screen stream; frames: waits for COUNT decoded pictures (default 10 s)\n"
               "--png: write the last picture there at the end (implies --video)\n"
               "--cursor-png: write the last cursor image there at the end\n"
               "sound:on/off: ask the PC for sound or stop it; cursors:/sounds: wait for COUNT packets in all\n"
               "--usb: the tablet listens on FOLDER/port-<N> (created when missing); connect waits for the\n"
               "       PC on port-5110 (--usb-wait, default %ld ms) and asks for the ports of --usb-ports\n"
               "       (default CONTROL,DATA,HID,CURSOR) one at a time (answered in --profile's form);\n"
               "       confirm admits as a USB tablet;\n"
               "       keepalives: counts the keep-alives on the USB control connection; default steps: %s\n"
               "--tunnel: through the Google tunnel as ACCOUNT/tablet (token in TABLET_SIM_TOKEN; ZELNOR_XMPP_SERVER,\n"
               "       ZELNOR_XMPP_PORT, ZELNOR_XMPP_CA_FILE, ZELNOR_XMPP_CAPS_HOST, ZELNOR_ICE_ADDRESSES); connect\n"
               "       signs in, finds the PC and opens the streams of --tunnel-streams (default 0,1) with the\n"
               "       descriptions zelnor_tunnel:1:N (or --tunnel-desc as it stands); stream 0 carries the\n"
               "       control exchange, cursor, sound and input (also with --profile srv), stream 1 the screen;\n"
               "       show:online|away|xa|dnd|chat sends a presence; default steps: %s\n",
               kDefaultSteps, kDefaultUsbWaitMs, kDefaultUsbSteps, kDefaultTunnelSteps);
  return asked ? 0 : 2;
}

// What the command line asked for. main completes it before it constructs the Runner, which keeps
// a reference instead of a copy. An empty optional means the flag was not given, which is a state
// of its own: without a profile TabletSim stays on the one it starts with, and without a monitor
// Resolution chooses one.
struct Options {
  std::optional<Profile> profile;
  // When empty, Connect takes the first PC that answered discover, and the loopback address if
  // none did.
  std::optional<std::string> server;
  std::string discoverTo = "255.255.255.255";
  std::string source;
  std::string name = "tablet_sim";
  // Being set is what matters: Confirm chooses automatic admission as soon as --code was given,
  // even with an empty value, unless the tablet is on USB.
  std::optional<std::string> code;
  uint16_t nativeWidth = 1280;
  uint16_t nativeHeight = 800;
  std::optional<uint16_t> monitor;
  int timeoutMs = 3000;
  uint8_t clientExtra = 0;
  bool video = false;
  std::optional<std::string> png;
  std::optional<std::string> cursorPng;
  std::vector<std::string> steps;
  std::optional<std::string> usbFolder;
  // Both Connect and ArmSocketCleanup read this list, so the files removed after a signal belong
  // to the ports that are asked for, together with the control port.
  std::vector<VELMAR_PORT_TYPE> usbPorts{std::begin(kDefaultUsbPorts), std::end(kDefaultUsbPorts)};
  int usbWaitMs = static_cast<int>(kDefaultUsbWaitMs);
  std::optional<std::string> tunnelAccount;
  std::vector<int> tunnelStreams{0, 1};
  std::optional<std::string> tunnelDescription;
};

// Shared by the steps that take COUNT[:SECONDS]: frames, cursors, sounds, entered and keepalives.
// Their handlers load it first and let ParseCountAndSeconds overwrite it.
constexpr long kDefaultFramesSeconds = 10;

// Accepts a decimal number only if the whole text is used up and the value lies in [low, high],
// both ends included. *out is written on success alone, so a caller's default survives a bad text.
bool ParseNumber(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The empty text needs its own test: strtol returns 0 for it and leaves end on the terminating
  // NUL, which would pass as the number 0. For "12x", end stops at the x and the number is
  // refused.
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) return false;
  *out = value;
  return true;
}

// Keeps empty parts, so the result has one part more than there are separators: "a,,b" gives "a",
// "", "b", and an empty text gives one empty part. Callers may therefore read parts[0] without a
// check, and they detect missing fields by an empty part or by the count.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(separator, begin);
    // For the last part end is npos, and npos - begin is still larger than what is left, so substr
    // cuts it at the end of the text.
    parts.push_back(text.substr(begin, end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

// WxH, each 1..65535.
bool ParseSize(const std::string& text, uint16_t* width, uint16_t* height) {
  const std::vector<std::string> size = Split(text, 'x');
  long w = 0, h = 0;
  // Both halves are checked before either output is written, so a bad size such as "1280x0" leaves
  // width and height as they were.
  if (size.size() != 2 || !ParseNumber(size[0], 1, 0xFFFF, &w) || !ParseNumber(size[1], 1, 0xFFFF, &h)) return false;
  *width = static_cast<uint16_t>(w);
  *height = static_cast<uint16_t>(h);
  return true;
}

// COUNT[:SECONDS] of the waiting steps; *seconds keeps its value when none are given.
bool ParseCountAndSeconds(const std::string& text, long* count, long* seconds) {
  const std::vector<std::string> parts = Split(text, ':');
  // A count may already be stored when the seconds turn out bad, so the outputs count only if this
  // returns true. The limit of 24 * 3600 seconds lets callers multiply by 1000 and still fit an
  // int: 86400 s is 86,400,000 ms.
  return parts.size() <= 2 && ParseNumber(parts[0], 0, 0x7FFFFFFFL, count) &&
         (parts.size() == 1 || ParseNumber(parts[1], 0, 24 * 3600, seconds));
}

// Steps are separated by commas; the numbers after tap:X, move:X and rel:DX belong to their step.
std::vector<std::string> SplitSteps(const std::string& text) {
  // Splits at every comma first and then glues numbers back on: "tap:10,20,wait:1" is cut into
  // "tap:10", "20", "wait:1" and comes out as "tap:10,20" and "wait:1". A comma inside type:TEXT
  // is still a separator, so the text typed by one step cannot contain one.
  std::vector<std::string> steps;
  for (const std::string& part : Split(text, ',')) {
    // Only digits and minus signs make a part a candidate for gluing. This is a rough test;
    // ParseNumber later refuses something like "1-2" when the step runs.
    const bool number = !part.empty() && part.find_first_not_of("-0123456789") == std::string::npos;
    if (number && !steps.empty()) {
      const std::string& last = steps.back();
      const size_t commas = std::count(last.begin(), last.end(), ',');
      // The commas already in the step tell how many numbers it still takes. tap and move take one
      // more, rel up to two: "rel:5,-3,1" is glued twice, and a further number would become a step
      // of its own, which KnownStep refuses.
      if ((last.starts_with("tap:") || last.starts_with("move:")) ? commas == 0
                                                                  : last.starts_with("rel:") && commas < 2) {
        steps.back() += "," + part;
        continue;
      }
    }
    steps.push_back(part);
  }
  return steps;
}

// Lets main refuse a misspelled step before anything is sent. It checks names and the presence of
// an argument, not the argument itself, which the handler in Run parses. A new step has to be
// added both here and in Run. Steps whose argument is optional, such as drop and resolution, stand
// in both tables.
bool KnownStep(const std::string& step) {
  static constexpr const char* kPlain[] = {"discover", "connect",    "certify",     "confirm", "setdevice", "srvinfo",
                                           "resolution", "start",    "stop-stream", "chk",     "stop",      "drop",
                                           "caps",     "cancel"};
  static constexpr const char* kWithArgument[] = {"view:", "queue:", "wait:", "frames:", "drop:",   "tap:",
                                                  "move:", "rel:",  "type:", "key:",    "keys:",   "raw:",
                                                  "cursors:", "sounds:", "keepalives:", "show:", "no-data:",
                                                  "invalid-data:", "resolution:", "extend:", "entered:"};
  if (step == "sound:on" || step == "sound:off") return true;
  for (const char* name : kPlain) {
    if (step == name) return true;
  }
  for (const char* prefix : kWithArgument) {
    // The size test refuses a prefix with nothing behind it, such as "wait:", so handlers of steps
    // found in this table alone do not see an empty argument.
    if (step.starts_with(prefix) && step.size() > std::strlen(prefix)) return true;
  }
  return false;
}

// The name must match PortTypeName's spelling exactly, including case. The caller turns nullopt
// into a failed step.
std::optional<VELMAR_PORT_TYPE> ConnectionByName(const std::string& name) {
  for (VELMAR_PORT_TYPE type : kAllConnections) {
    if (name == PortTypeName(type)) return type;
  }
  return std::nullopt;
}

std::string ResultText(const VELMAR_RESPONSE_RESULT& result) {
  const int32_t error = result.error;
  return "result " + std::to_string(result.result) + ", error " + std::to_string(error);
}

// Carries the tablet session through the steps. main calls Prepare once, then Run for each step,
// and Finish once at the end or after the first failure. State passes between steps in the
// members: discover sets the address for connect, and srvinfo supplies the displays for tap,
// setdevice and resolution. Methods that return a string report failure with it; an empty one
// means success.
class Runner {
 public:
  explicit Runner(const Options& options) : options_(options) {
    sim_.SetResponseTimeout(options.timeoutMs);
    if (options.profile) sim_.SetProfile(*options.profile);
  }

  // Before the first step.
  std::string Prepare() {
    // Video is decoded only on request, while cursor and sound are switched on for each run so
    // that their packets are checked even when no step waits for them.
    if (options_.video && sim_.EnableVideo() < 0) return sim_.LastError();
    if (sim_.EnableCursor() < 0 || sim_.EnableSound() < 0) return sim_.LastError();
    if (options_.tunnelAccount) {
      // The options are fixed here once, so a second connect step reuses the same account, streams
      // and timeout.
      tunnelOptions_.account = *options_.tunnelAccount;
      tunnelOptions_.streams = options_.tunnelStreams;
      tunnelOptions_.description = options_.tunnelDescription;
      tunnelOptions_.name = options_.name;
      // Signing in and ICE take longer than a response.
      tunnelOptions_.timeoutMs = std::max(options_.timeoutMs, 10000);
      std::string why;
      // What the environment lacks is reported before the first step, as a failed prepare with
      // exit status 1.
      if (!TunnelOptionsFromEnvironment(&tunnelOptions_, &why)) return why;
      sim_.SetTunnelMode(true);
      tunnel_ = std::make_unique<TunnelLink>(
          [](const std::string& line) { std::printf("tablet_sim: tunnel: %s\n", line.c_str()); });
    }
    if (options_.usbFolder) {
      usb_ = std::make_unique<UsbLink>([](const std::string& line) { std::printf("tablet_sim: usb: %s\n", line.c_str()); });
      // The sockets are opened before any step runs, so the PC can already find them when the
      // connect step begins to wait for it.
      if (usb_->Open(*options_.usbFolder) < 0) return usb_->LastError();
    }
    return {};
  }

  UsbLink* Usb() { return usb_.get(); }

  // After the last step (or the failed one): writes the picture and prints the video line.
  // Empty when that went well.
  std::string Finish() {
    // The first failure found is the one returned. Later ones do not replace it, and the remaining
    // lines are still printed so that scripts get their totals from a failed run too.
    std::string failure = FinishCursorAndSound();
    if (usb_) {
      std::printf("tablet_sim: usb: keepalives=%llu\n", static_cast<unsigned long long>(usb_->KeepAlives()));
      std::printf("tablet_sim: usb: control connections=%llu\n",
                  static_cast<unsigned long long>(usb_->ControlConnections()));
    }
    // Cursor, sound and USB lines are out by now; without video there is nothing more to wait for
    // or print.
    if (!options_.video) return failure;
    // Frames already read are decoded before they are counted.
    if (sim_.WaitVideoIdle(options_.timeoutMs) < 0 && failure.empty()) failure = sim_.LastError();
    // The png field has three outcomes: "-" when no file was asked for, "none" when writing it
    // failed, otherwise the path.
    std::string png = "-";
    if (options_.png) {
      if (sim_.WriteLastPicturePng(*options_.png) < 0) {
        if (failure.empty()) failure = sim_.LastError();
        png = "none";
      } else {
        png = *options_.png;
      }
    }
    const VideoStatistics stats = sim_.VideoStats();
    std::printf("tablet_sim: video: frames=%llu decoded=%llu errors=%llu rejected=%llu dropped=%llu bytes=%llu "
                "size=%ux%u fps=%.1f png=%s\n",
                static_cast<unsigned long long>(stats.framesReceived),
                static_cast<unsigned long long>(stats.framesDecoded),
                static_cast<unsigned long long>(stats.decodeErrors),
                static_cast<unsigned long long>(stats.framesRejected),
                static_cast<unsigned long long>(stats.framesDropped), static_cast<unsigned long long>(stats.bytes),
                stats.width, stats.height, stats.fps, png.c_str());
    return failure;
  }

  // Prints a group of lines only if packets of that sort came or the user asked for them, so a run
  // without cursor or sound keeps its output short. The one failure it can return is that of
  // writing the cursor image.
  std::string FinishCursorAndSound() {
    std::string failure;
    const CursorStatistics cursor = sim_.CursorStats();
    // Rejected packets are counted apart from the accepted ones, so the sum is what tells whether
    // anything arrived. With --cursor-png the lines appear even for zero packets.
    if (cursor.packets + cursor.rejected > 0 || options_.cursorPng) {
      std::string png = "-";
      // Asking for the file when no image came is not an error: nothing is written and the line
      // says png=-.
      if (options_.cursorPng && cursor.images > 0) {
        if (sim_.WriteCursorPng(*options_.cursorPng) < 0) {
          failure = sim_.LastError();
        } else {
          png = *options_.cursorPng;
        }
      }
      // Joins the two per-kind counters into one table. operator[] creates a missing pair as {0,
      // 0}, so a kind seen only as an image prints position=0, and the map's order prints the
      // kinds in ascending number.
      std::map<uint32_t, std::pair<uint64_t, uint64_t>> kinds;
      for (const auto& [kind, count] : cursor.positionsByKind) kinds[kind].first = count;
      for (const auto& [kind, count] : cursor.imagesByKind) kinds[kind].second = count;
      for (const auto& [kind, counts] : kinds) {
        std::printf("tablet_sim: cursor: kind=%u position=%llu image=%llu\n", kind,
                    static_cast<unsigned long long>(counts.first), static_cast<unsigned long long>(counts.second));
      }
      std::printf("tablet_sim: cursor: packets=%llu position=%llu image=%llu rejected=%llu last=%d,%d inside=%u "
                  "image n=%u png=%s\n",
                  static_cast<unsigned long long>(cursor.packets), static_cast<unsigned long long>(cursor.positions),
                  static_cast<unsigned long long>(cursor.images), static_cast<unsigned long long>(cursor.rejected),
                  cursor.lastX, cursor.lastY, cursor.lastInside, cursor.lastImageBytes, png.c_str());
    }
    const uint64_t entered = sim_.CursorEntered();
    // With the server's profile the line also appears for a count of zero once cursor traffic was
    // seen, so a script can tell "no notification came" from "not applicable".
    if (entered > 0 || (sim_.CurrentProfile() == Profile::kServer && cursor.packets + cursor.rejected > 0)) {
      std::printf("tablet_sim: cursor: entered=%llu\n", static_cast<unsigned long long>(entered));
    }
    const SoundStatistics sound = sim_.SoundStats();
    // soundAsked_ is set by sound:off as well as sound:on, so either step makes this line appear,
    // with zeros if no packet came.
    if (sound.packets + sound.rejected > 0 || soundAsked_) {
      std::printf("tablet_sim: sound: packets=%llu frames=%llu rejected=%llu errors=%llu bytes=%llu rate=%u "
                  "channels=%u frame_bytes=%u left_hz=%.1f right_hz=%.1f left_rms_db=%.1f right_rms_db=%.1f\n",
                  static_cast<unsigned long long>(sound.packets), static_cast<unsigned long long>(sound.frames),
                  static_cast<unsigned long long>(sound.rejected), static_cast<unsigned long long>(sound.decodeErrors),
                  static_cast<unsigned long long>(sound.bytes), sound.sampleRate, sound.channels, sound.lastFrameBytes,
                  sound.left.hz, sound.right.hz, sound.left.rmsDb, sound.right.rmsDb);
    }
    return failure;
  }

  // Empty when the step passed; *detail says what it saw.
  std::string Run(const std::string& step, std::string* detail) {
    // Only the first colon separates name and argument, so "raw:3:0100" gives the name "raw" and
    // the argument "3:0100", which the handler splits further. A step without a colon gets an
    // empty argument.
    const size_t colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (name == "discover") return Discover(detail);
    if (name == "connect") return Connect(detail);
    if (name == "certify") return Certify(detail);
    if (name == "confirm") return Confirm(detail);
    // The call inside the argument list runs before Checked does, so result_ holds this step's
    // answer by the time Checked reads it. The other steps that pass hasResult rely on the same
    // order.
    if (name == "setdevice") return Checked(sim_.SetDevice(Device(), &result_), detail, true);
    if (name == "srvinfo") return SrvInfo(detail);
    if (name == "resolution") return SetResolution(arg, detail);
    if (name == "extend") return Extend(arg, detail);
    if (name == "entered") return WaitEntered(arg, detail);
    if (name == "start") return Start(detail);
    if (name == "stop-stream") return Checked(sim_.StopStream(&result_), detail, true);
    if (name == "chk") return Checked(sim_.CheckConnection(), detail, false);
    if (name == "cancel") return Cancel(detail);
    if (name == "no-data" || name == "invalid-data") return PortNotification(name == "no-data", arg, detail);
    if (name == "view") {
      long page = 0;
      // The upper bound is the largest 32-bit value, so the cast below loses nothing.
      if (!ParseNumber(arg, 0, 0xFFFFFFFFL, &page)) return "bad page " + arg;
      return Checked(sim_.ViewChanged(static_cast<uint32_t>(page)), detail, false);
    }
    if (name == "queue") {
      long count = 0;
      if (!ParseNumber(arg, 0, 0xFFFFFFFFL, &count)) return "bad count " + arg;
      return Checked(sim_.ClientQueueCount(static_cast<uint32_t>(count)), detail, false);
    }
    if (name == "frames") return Frames(arg, detail);
    if (name == "wait") return Wait(arg, detail);
    if (name == "stop") return Checked(sim_.Stop(options_.timeoutMs), detail, false);
    if (name == "drop") return Drop(arg, detail);
    if (name == "tap") return Tap(arg, detail);
    if (name == "move") return Move(arg, detail);
    if (name == "rel") return Relative(arg, detail);
    if (name == "type") return Type(arg, detail);
    if (name == "key") return Key(arg, detail);
    if (name == "caps") return Key("capslock", detail);
    if (name == "keys") return Keys(arg, detail);
    if (name == "raw") return Raw(arg, detail);
    if (name == "sound") return SoundOnOff(arg, detail);
    if (name == "cursors") return WaitMedia(true, arg, detail);
    if (name == "sounds") return WaitMedia(false, arg, detail);
    if (name == "keepalives") return KeepAlives(arg, detail);
    if (name == "show") return Show(arg, detail);
    return "unknown step";  // KnownStep keeps this from happening
  }

  // Violations seen by the session and by the USB link.
  std::pair<size_t, size_t> ViolationMark() const {
    // The two counts are kept apart because the session and the USB link store their violations in
    // separate lists. main takes a mark before a step and hands it to NewViolation afterwards.
    return {sim_.ViolationCount(), usb_ ? usb_->ViolationCount() : 0};
  }
  // The first violation after the mark; empty when none came.
  std::string NewViolation(const std::pair<size_t, size_t>& mark) const {
    // The old count is also the index of the first new entry: with a mark of 2 and four violations
    // now, entry 2 is the third one and the first that came since. A violation of the session is
    // reported before one of the USB link.
    if (sim_.ViolationCount() > mark.first) return sim_.Violations()[mark.first];
    if (usb_ && usb_->ViolationCount() > mark.second) return usb_->Violations()[mark.second];
    return {};
  }

  // Lines for the lock-key notifications not printed yet.
  void PrintKeyChanges() {
    // Works on a list fetched once, while keyChangesPrinted_ lives on between calls. That is why
    // keys: steps and main can both call this and no notification is printed twice; one that
    // arrives after the fetch is left for the next call.
    const std::vector<KeyLockChange> changes = sim_.KeyLockChanges();
    for (; keyChangesPrinted_ < changes.size(); ++keyChangesPrinted_) {
      std::printf("%s\n", KeyLockChangeLine(changes[keyChangesPrinted_]).c_str());
    }
  }

 private:
  // Turns the outcome of a session call into a step result. A negative code means the exchange
  // itself failed, and result_ is not looked at. With hasResult, an answer that arrived but is not
  // RESULT_SUCCESS fails the step too. Pass false for calls that do not fill result_, or an older
  // answer would be judged.
  std::string Checked(int code, std::string* detail, bool hasResult) {
    if (code < 0) return sim_.LastError();
    if (hasResult) {
      *detail = ResultText(result_);
      if (result_.result != RESULT_SUCCESS) return "the PC refused: " + *detail;
    }
    return {};
  }

  std::string Discover(std::string* detail) {
    if (usb_) return "a USB tablet does not look for the PC";
    if (tunnel_) return "a tunnel tablet finds the PC by its presence (connect)";
    // Read once, since it decides both the probe that is sent and how the last byte of a reply is
    // shown: as the server's flags or as the core's extra byte.
    const bool server = sim_.CurrentProfile() == Profile::kServer;
    DiscoveryOptions discovery;
    discovery.target = options_.discoverTo;
    discovery.source = options_.source;
    discovery.timeoutMs = options_.timeoutMs;
    discovery.probe = DiscoveryProbe(sim_.CurrentProfile());
    std::vector<DiscoveryReply> replies;
    const int code = sim_.Discover(discovery, &replies);
    if (server) *detail = "probe \"VELMAR\\0\": ";
    for (size_t i = 0; i < replies.size(); ++i) {
      const DiscoveryReply& reply = replies[i];
      char os[64];
      // Both formats take the same four arguments in the same order; keep them in step when
      // changing one.
      std::snprintf(os, sizeof os, server ? "OS %u %u.%u, flags 0x%02x" : "OS %u %u.%u extra 0x%02x", reply.osType,
                    reply.osMajor, reply.osMinor, reply.osExtra);
      *detail += (i == 0 ? "" : "; ") + std::string("\"") + zelnor::Utf16ToUtf8(reply.computerName) + "\" from " +
                 reply.sender + ", " + os;
      if (server) *detail += " (" + SrvFlagsText(reply.osExtra) + ")";
    }
    // Only the first reply is remembered for connect, and its sender is cut at the first colon, so
    // "host:port" becomes "host". The connection ports are not taken from the discovery reply.
    if (!replies.empty()) discovered_ = replies.front().sender.substr(0, replies.front().sender.find(':'));
    return code < 0 ? sim_.LastError() : std::string();
  }

  // One of three ways in, chosen by the command line: the USB link, the tunnel, or plain network
  // connections. The first two hand sim_ to their link object, and the later steps then use the
  // session without caring how it was connected, apart from the few that test usb_ or tunnel_.
  std::string Connect(std::string* detail) {
    if (usb_) {
      UsbOptions usb;
      usb.ports = options_.usbPorts;
      usb.pcWaitMs = options_.usbWaitMs;
      usb.timeoutMs = options_.timeoutMs;
      if (const int connected = usb_->ConnectPorts(&sim_, usb); connected < 0) {
        // A protocol violation is reported from the link's own list, where the newest entry is the
        // one that made this call fail; other errors have their text in LastError.
        return connected == TSIM_ERROR_VIOLATION ? "protocol violation: " + usb_->Violations().back()
                                                 : usb_->LastError();
      }
      for (VELMAR_PORT_TYPE type : options_.usbPorts) {
        *detail += (detail->empty() ? "" : ", ") + std::string(PortTypeName(type));
      }
      *detail += " over USB (" + *options_.usbFolder + ")";
      return {};
    }
    if (tunnel_) {
      if (tunnel_->Connect(&sim_, tunnelOptions_) < 0) return tunnel_->LastError();
      *detail = "streams";
      for (int index : options_.tunnelStreams) *detail += " " + std::to_string(index);
      *detail += " to " + tunnel_->PcJid() + " through the tunnel";
      return {};
    }
    ConnectOptions connect;
    // An explicit --server wins over a discovered PC, so a run can probe one address and connect
    // to another.
    connect.server = options_.server.value_or(discovered_.empty() ? "127.0.0.1" : discovered_);
    connect.source = options_.source;
    connect.timeoutMs = options_.timeoutMs;
    if (sim_.Connect(connect) < 0) return sim_.LastError();
    *detail = "control, data, sound, hid, cursor to " + connect.server +
              (connect.source.empty() ? "" : " from " + connect.source);
    return {};
  }

  std::string Certify(std::string* detail) {
    uint32_t flag = 0;
    if (sim_.Certify(&flag) < 0) return sim_.LastError();
    if (sim_.CurrentProfile() == Profile::kServer) {
      // The server answers with its admission type.
      static constexpr const char* kTypes[] = {"passive", "automatic", "usb"};
      *detail = "admission type " + std::to_string(flag);
      // The bound check keeps an admission type beyond the three known ones from reading past the
      // table; such a type is shown by its number alone.
      if (flag < std::size(kTypes)) *detail += std::string(" (") + kTypes[flag] + ")";
    } else {
      *detail = "automatic admission " + std::to_string(flag);
    }
    return {};
  }

  std::string Confirm(std::string* detail) {
    // A tablet on a cable is admitted as such.
    const uint32_t type = usb_ ? VELMAR_CERTIFICATION_TYPE_USB
                               : options_.code ? CERTIFICATION_TYPE_AUTO : VELMAR_CERTIFICATION_TYPE_PASSIVE;
    const std::string result = Checked(sim_.Confirm(type, zelnor::Utf8ToUtf16(options_.name),
                                                    zelnor::Utf8ToUtf16(options_.code.value_or("")), &result_),
                                       detail, true);
    *detail = std::string(usb_ ? "usb, " : options_.code ? "automatic, " : "passive, ") + *detail;
    return result;
  }

  std::string SrvInfo(std::string* detail) {
    // The profile is read before the call because GetSrvInfo may switch it when the answer has the
    // server's size. Comparing with the old value below lets the line announce the switch on the
    // step where it happens and not on later srvinfo steps.
    const Profile before = sim_.CurrentProfile();
    const int code = sim_.GetSrvInfo(&info_);
    // A violation does not return here, unlike other errors: the step goes on to record and
    // describe the information, and the last line then reports the failure.
    if (code < 0 && code != TSIM_ERROR_VIOLATION) return sim_.LastError();
    // From here on tap has displays to search, and Resolution can choose the first of them.
    haveInfo_ = true;
    char text[400];
    if (info_.fromServer) {
      std::snprintf(text, sizeof text,
                    "%s%u displays, total %ux%u, OS %u %u.%u, flags 0x%02x (%s), tilt %u, touch %u, display mode %u, "
                    "streaming %u, quality %u",
                    before != Profile::kServer ? "the server's 1311 bytes, srv profile from now on: " : "",
                    info_.monitorCount, info_.totalWidth, info_.totalHeight, info_.osType, info_.osMajor, info_.osMinor,
                    info_.osExtra, SrvFlagsText(info_.osExtra).c_str(), info_.autoTilt, info_.touch, info_.displayMode,
                    info_.streamingMode, info_.imgQuality);
    } else {
      std::snprintf(text, sizeof text,
                    "%u displays, total %ux%u, OS %u %u.%u extra 0x%02x, auto tilt %u, screen mode %u",
                    info_.monitorCount, info_.totalWidth, info_.totalHeight, info_.osType, info_.osMajor, info_.osMinor,
                    info_.osExtra, info_.autoTilt, info_.screenMode);
    }
    *detail = text;
    for (const ServerDisplay& display : info_.displays) {
      // The buffer is used again for each display, which is why the text so far was copied into
      // *detail first. snprintf cuts an entry that does not fit instead of writing past the end.
      std::snprintf(text, sizeof text, "; [%zu] index %u \"%s\" %d,%d %ux%u", display.entry, display.monitorIndex,
                    zelnor::Utf16ToUtf8(display.name).c_str(), display.x, display.y, display.width, display.height);
      *detail += text;
    }
    return code < 0 ? sim_.LastError() : std::string();
  }

  // The device information setdevice sends. The extension is announced as off (0) with the native
  // size, and the resolution comes from Resolution, so running srvinfo before setdevice changes
  // the monitor that is announced.
  DeviceInfo Device() const {
    DeviceInfo device;
    device.name = zelnor::Utf8ToUtf16(options_.name);
    device.clientExtra = options_.clientExtra;
    device.dispExtend = DISP_EXTEND{0, options_.nativeWidth, options_.nativeHeight};
    device.resolution = Resolution();
    return device;
  }

  // Decides which display the tablet shows, in this order: --monitor, the first display of
  // srvinfo, the whole desktop. setdevice, resolution and tap share it, so a tap is measured on
  // the display the tablet asked for by default. The choice is made anew at each call and can
  // change once srvinfo has run.
  RESOLUTION_INFO Resolution() const {
    uint16_t monitor = VELMAR_TOTAL_SCREEN_INDEX;
    if (options_.monitor) {
      monitor = *options_.monitor;
    } else if (haveInfo_ && !info_.displays.empty()) {
      monitor = static_cast<uint16_t>(info_.displays.front().monitorIndex);
    }
    return RESOLUTION_INFO{options_.nativeWidth, options_.nativeHeight, 1, monitor};
  }

  // Waits and at the same time proves that the PC keeps the connections up. Only those open at the
  // start are watched, so one dropped by an earlier step does not count as a failure.
  std::string Wait(const std::string& arg, std::string* detail) {
    long seconds = 0;
    if (!ParseNumber(arg, 0, 24 * 3600, &seconds)) return "bad number of seconds '" + arg + "'";
    std::vector<VELMAR_PORT_TYPE> open;
    uint64_t before = 0;
    // The counters run for the whole session, so the values at the start are subtracted later to
    // show what happened during this wait alone: 7 answers before and 9 after print as 2.
    const uint64_t keepAlivesBefore = sim_.KeepAlives();
    for (VELMAR_PORT_TYPE type : kAllConnections) {
      if (sim_.IsOpen(type)) open.push_back(type);
      before += sim_.CheckConnectionAnswers(type);
    }
    // The steady clock keeps the length of the wait right when the system time is changed
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      for (VELMAR_PORT_TYPE type : open) {
        if (!sim_.IsOpen(type)) return std::string("the PC closed the ") + PortTypeName(type) + " connection";
      }
      // A connection that closes is noticed within about 50 ms, and between checks the thread
      // sleeps instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uint64_t after = 0;
    size_t queued = 0;
    for (VELMAR_PORT_TYPE type : kAllConnections) {
      after += sim_.CheckConnectionAnswers(type);
      queued += sim_.QueuedPackets(type);
    }
    *detail = std::to_string(seconds) + " s, " + std::to_string(open.size()) + " connections open, ";
    if (sim_.CurrentProfile() == Profile::kServer) {
      *detail += std::to_string(sim_.KeepAlives() - keepAlivesBefore) + " keep-alives, ";
    } else {
      *detail += std::to_string(after - before) + " check-connection requests answered, ";
    }
    *detail += std::to_string(queued) + " packets queued";
    return {};
  }

  std::string Start(std::string* detail) {
    // Taken before START goes out, so it is the index of the first lock-key state that arrives
    // with this start, even when a second start follows in the same run.
    const size_t keyLocksBefore = sim_.KeyLockChangeCount();
    if (std::string failure = Checked(sim_.Start(&result_), detail, true); !failure.empty()) return failure;
    if (sim_.CurrentProfile() == Profile::kServer) {
      const std::vector<KeyLockChange> changes = sim_.KeyLockChanges();
      // A missing state is not an error here; the line then simply does not mention one.
      if (changes.size() > keyLocksBefore) {
        const KeyLockChange& first = changes[keyLocksBefore];
        *detail += "; key-lock state first: caps=" + std::to_string(first.caps) + " num=" + std::to_string(first.num) +
                   " scroll=" + std::to_string(first.scroll);
      }
    }
    return {};
  }

  std::string Cancel(std::string* detail) {
    // The core sends no answer to CANCEL, so waiting for a result would run into the timeout. The
    // overload without a result sends it and returns.
    if (sim_.CurrentProfile() != Profile::kServer) {
      if (sim_.Cancel() < 0) return sim_.LastError();
      *detail = "sent; the core answers nothing";
      return {};
    }
    size_t open = 0;
    // Counted before the request, because afterwards the server has closed the connections and the
    // number would be lost.
    for (VELMAR_PORT_TYPE type : kAllConnections) open += sim_.IsOpen(type) ? 1 : 0;
    if (std::string failure = Checked(sim_.Cancel(&result_), detail, true); !failure.empty()) return failure;
    *detail += "; the server closed the " + std::to_string(open) + " connections";
    return {};
  }

  // no-data:CONNECTION and invalid-data:CONNECTION.
  std::string PortNotification(bool noData, const std::string& arg, std::string* detail) {
    // The name is resolved before anything is sent, so a misspelled connection fails the step
    // without disturbing the session.
    const std::optional<VELMAR_PORT_TYPE> type = ConnectionByName(arg);
    if (!type) return "unknown connection '" + arg + "'";
    if ((noData ? sim_.PortNoData(*type) : sim_.PortInvalidData(*type)) < 0) return sim_.LastError();
    *detail = std::string(noData ? "PORT_NO_DATA" : "PORT_INVALID_DATA") + " for " + PortTypeName(*type) + " (port " +
              std::to_string(VelmarPortOfType(*type)) + ", type " + std::to_string(*type) + ")";
    return {};
  }

  std::string Frames(const std::string& arg, std::string* detail) {
    long count = 0;
    long seconds = kDefaultFramesSeconds;
    if (!ParseCountAndSeconds(arg, &count, &seconds)) return "bad frames step 'frames:" + arg + "'";
    // Without the decoder the count of decoded pictures could not rise, so the step fails at once
    // instead of waiting out its time.
    if (!options_.video) return "video is off (--video)";
    const auto started = std::chrono::steady_clock::now();
    if (sim_.WaitFrames(static_cast<uint64_t>(count), static_cast<int>(seconds * 1000)) < 0) return sim_.LastError();
    // Measured from before the wait, so it tells how long this step took and not how long the
    // stream has been running.
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const VideoStatistics stats = sim_.VideoStats();
    char text[160];
    std::snprintf(text, sizeof text, "%llu decoded after %.1f s, %ux%u, %llu decode errors",
                  static_cast<unsigned long long>(stats.framesDecoded), waited, stats.width, stats.height,
                  static_cast<unsigned long long>(stats.decodeErrors));
    *detail = text;
    return {};
  }

  // Without an argument it hands the whole drop to the session. With a name it closes that
  // connection and then checks that the PC closes the others.
  std::string Drop(const std::string& arg, std::string* detail) {
    if (arg.empty()) return Checked(sim_.Drop(), detail, false);
    const std::optional<VELMAR_PORT_TYPE> dropped = ConnectionByName(arg);
    if (!dropped) return "unknown connection '" + arg + "'";
    std::vector<VELMAR_PORT_TYPE> others;
    for (VELMAR_PORT_TYPE type : kAllConnections) {
      // Collected before the drop, while it is still known which connections were open. One that
      // was closed earlier is neither waited for nor counted.
      if (type != *dropped && sim_.IsOpen(type)) others.push_back(type);
    }
    if (sim_.Drop(*dropped) < 0) return sim_.LastError();
    // The PC must tear the whole tablet down.
    for (VELMAR_PORT_TYPE type : others) {
      // Each wait gets the full timeout, not a share of one deadline. With four connections left
      // and 3000 ms, the step may take up to about 12 seconds before it fails.
      if (sim_.WaitClosed(type, options_.timeoutMs) < 0) return sim_.LastError();
    }
    *detail = "the PC closed the other " + std::to_string(others.size()) + " connections";
    return {};
  }

  // "X,Y" with both in [low, high].
  static bool ParsePoint(const std::string& arg, long low, long high, long* x, long* y) {
    const std::vector<std::string> parts = Split(arg, ',');
    return parts.size() == 2 && ParseNumber(parts[0], low, high, x) && ParseNumber(parts[1], low, high, y);
  }

  uint16_t ShownMonitor() const { return Resolution().monitorIndex; }

  // Turns a point of the tablet's picture into a touch on one display. The point is first looked
  // up among the displays of srvinfo, because the touch payload names a display and holds that
  // display's own pixels. Then the contact goes down and up again, which makes the tap.
  std::string Tap(const std::string& arg, std::string* detail) {
    long x = 0, y = 0;
    if (!ParsePoint(arg, 0, 0xFFFF, &x, &y)) return "bad point '" + arg + "'";
    if (!haveInfo_) return "the displays are not known (srvinfo first)";
    const uint16_t monitor = ShownMonitor();
    // ParsePoint has limited both values to 0..65535, so they fit the narrower integers of this
    // call.
    const std::optional<TouchTarget> target = TargetForTap(info_.displays, monitor, x, y);
    if (!target) return "no display under " + arg + " of what the tablet shows (monitor " + std::to_string(monitor) + ")";
    // A contact at 0 in either axis reads as an empty slot on the wire.
    if (target->x == 0 || target->y == 0) return "the touch packet cannot carry a contact at x or y 0";
    const TouchContact contact{1, 0, target->x, target->y};
    // The first packet presses with one contact, the second carries a count of 0 and lifts it.
    // Without the second the finger would stay down for the steps that follow.
    if (sim_.SendTouch(target->screenIndex, 1, contact) < 0) return sim_.LastError();
    if (sim_.SendTouch(target->screenIndex, 0, TouchContact{}) < 0) return sim_.LastError();
    *detail = "display " + std::to_string(target->screenIndex) + " pixel " + std::to_string(target->x) + "," +
              std::to_string(target->y);
    // The display's origin may be negative when it lies left of or above the main one: with an
    // origin of -1920,0 the pixel 100,50 is reported as desktop -1820,50.
    for (const ServerDisplay& display : info_.displays) {
      if (display.monitorIndex != target->screenIndex) continue;
      // Where the PC's desktop has that pixel, for scripts that check the landing.
      *detail += " (desktop " + std::to_string(display.x + target->x) + "," + std::to_string(display.y + target->y) + ")";
      break;
    }
    return {};
  }

  // Sends the point as typed, with no button pressed and without looking up a display, so unlike
  // tap it needs no srvinfo. The payload has no screen index; the monitor in the printed line is
  // the one Resolution would choose.
  std::string Move(const std::string& arg, std::string* detail) {
    long x = 0, y = 0;
    if (!ParsePoint(arg, 0, 0xFFFF, &x, &y)) return "bad point '" + arg + "'";
    if (sim_.SendApMouse(0, static_cast<uint16_t>(x), static_cast<uint16_t>(y)) < 0) return sim_.LastError();
    *detail = "absolute " + arg + " of monitor " + std::to_string(ShownMonitor());
    return {};
  }

  std::string Relative(const std::string& arg, std::string* detail) {
    const std::vector<std::string> parts = Split(arg, ',');
    // The wheel is optional and stays 0 when two numbers are given. The range -128..127 is that of
    // the signed payload bytes, so the casts below keep the value.
    long v[3] = {0, 0, 0};
    if (parts.size() < 2 || parts.size() > 3) return "bad movement '" + arg + "'";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!ParseNumber(parts[i], -128, 127, &v[i])) return "bad movement '" + arg + "'";
    }
    if (sim_.SendRpMouse(0, static_cast<int8_t>(v[0]), static_cast<int8_t>(v[1]), static_cast<int8_t>(v[2])) < 0) {
      return sim_.LastError();
    }
    *detail = "dx " + std::to_string(v[0]) + ", dy " + std::to_string(v[1]) + ", wheel " + std::to_string(v[2]);
    return {};
  }

  // One keystroke as two reports: the first holds the modifiers and the key, the second is empty
  // and releases both. The empty report is also what lets the same key be typed twice in a row, as
  // the two l in "hello", since two equal reports would describe one key held down.
  std::string PressAndRelease(uint8_t modifiers, uint8_t usage) {
    if (sim_.SendKeyboard(modifiers, KeyUsages{usage}) < 0) return sim_.LastError();
    if (sim_.SendKeyboard(0, KeyUsages{}) < 0) return sim_.LastError();
    return {};
  }

  std::string Type(const std::string& text, std::string* detail) {
    // Goes byte by byte and sends as it goes, so when a later character has no key, those before
    // it have already been typed on the PC. A character encoded in several bytes is looked up one
    // byte at a time.
    for (char c : text) {
      const std::optional<TypedKey> key = KeyForCharacter(c);
      if (!key) return std::string("no key for '") + c + "'";
      if (std::string failure = PressAndRelease(key->shift ? kModShift : 0, key->usage); !failure.empty()) {
        return failure;
      }
    }
    *detail = std::to_string(text.size()) + " keys";
    return {};
  }

  // Presses the key without modifiers. The caps step comes here as "capslock", usage 0x39, and
  // prints "usage 0x39".
  std::string Key(const std::string& name, std::string* detail) {
    const std::optional<uint8_t> usage = UsageByName(name);
    if (!usage) return "unknown key '" + name + "'";
    if (std::string failure = PressAndRelease(0, *usage); !failure.empty()) return failure;
    char text[16];
    std::snprintf(text, sizeof text, "usage 0x%02x", *usage);
    *detail = text;
    return {};
  }

  // Goes through the lock-key notifications in the order they came until one fits. Those that do
  // not fit are passed over for good, so a later keys: step looks only at what came after the
  // match. With "caps,keys:1xx" a first notification with caps=0 is skipped and the next one with
  // caps=1 ends the step.
  std::string Keys(const std::string& arg, std::string* detail) {
    if (arg.size() != 3 || arg.find_first_not_of("01x") != std::string::npos) return "bad states '" + arg + "'";
    const auto matches = [&](const KeyLockChange& c) {
      const uint8_t states[3] = {c.caps, c.num, c.scroll};
      for (int i = 0; i < 3; ++i) {
        // The characters are '0' or '1' at this point, so subtracting '0' gives the number to
        // compare: '1' - '0' is 1.
        if (arg[i] != 'x' && states[i] != arg[i] - '0') return false;
      }
      return true;
    };
    // A fixed deadline for the whole step. The time left is worked out anew in each round, so a
    // stream of notifications that do not fit cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeoutMs);
    for (;;) {
      KeyLockChange change;
      // Clamped at 0 so that a deadline already passed does not hand a negative timeout to the
      // wait.
      const int left = static_cast<int>(std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count()));
      if (sim_.WaitKeyLockChange(keyCursor_, left, &change) < 0) {
        // What did arrive is printed before the failure, so the output shows which states were
        // seen instead of the wanted one.
        PrintKeyChanges();
        return sim_.LastError();
      }
      // Sequences count from 0, so the next one to look at is this one plus 1. It moves before the
      // comparison, so a notification that does not fit is not fetched again in the next round.
      keyCursor_ = change.sequence + 1;
      if (matches(change)) {
        PrintKeyChanges();
        *detail = "caps=" + std::to_string(change.caps) + " num=" + std::to_string(change.num) +
                  " scroll=" + std::to_string(change.scroll);
        return {};
      }
    }
  }

  std::string SoundOnOff(const std::string& arg, std::string* detail) {
    // Set before the request, so the sound line appears at the end even if the PC refuses.
    soundAsked_ = true;
    const SOUND_INFO sound{static_cast<uint8_t>(arg == "on" ? 1 : 0), 0};
    return Checked(sim_.Sound(sound, &result_), detail, true);
  }

  // cursors:COUNT[:SECONDS] and sounds:COUNT[:SECONDS].
  std::string WaitMedia(bool cursor, const std::string& arg, std::string* detail) {
    long count = 0;
    long seconds = kDefaultFramesSeconds;
    if (!ParseCountAndSeconds(arg, &count, &seconds)) {
      return std::string("bad step '") + (cursor ? "cursors:" : "sounds:") + arg + "'";
    }
    // At most 86400 seconds come through the parser, so the product fits an int.
    const int timeoutMs = static_cast<int>(seconds * 1000);
    const int rc = cursor ? sim_.WaitCursorPackets(static_cast<uint64_t>(count), timeoutMs)
                          : sim_.WaitSoundPackets(static_cast<uint64_t>(count), timeoutMs);
    if (rc < 0) return sim_.LastError();
    if (cursor) {
      const CursorStatistics stats = sim_.CursorStats();
      *detail = std::to_string(stats.packets) + " cursor packets, " + std::to_string(stats.images) + " images";
    } else {
      const SoundStatistics stats = sim_.SoundStats();
      *detail = std::to_string(stats.packets) + " sound packets, " + std::to_string(stats.frames) + " frames";
    }
    return {};
  }

  // resolution[:WxH[:INDEX]]
  std::string SetResolution(const std::string& arg, std::string* detail) {
    // Starts from the default and replaces what the argument gives: "resolution:800x600" keeps the
    // default monitor, and "resolution:800x600:1" changes it to 1.
    RESOLUTION_INFO resolution = Resolution();
    if (!arg.empty()) {
      const std::vector<std::string> parts = Split(arg, ':');
      uint16_t width = 0, height = 0;
      long index = 0;
      if (parts.size() > 2 || !ParseSize(parts[0], &width, &height) ||
          (parts.size() == 2 && !ParseNumber(parts[1], 0, 0xFFFF, &index))) {
        return "bad step 'resolution:" + arg + "'";
      }
      resolution.width = width;
      resolution.height = height;
      if (parts.size() == 2) resolution.monitorIndex = static_cast<uint16_t>(index);
    }
    // Kept aside instead of returned at once, because the size that was asked for is written over
    // the detail Checked has set.
    const std::string failure = Checked(sim_.SetResolution(resolution, &result_), detail, true);
    const uint16_t width = resolution.width, height = resolution.height, monitor = resolution.monitorIndex;
    *detail = std::to_string(width) + "x" + std::to_string(height) + " on monitor " + std::to_string(monitor) + ", " +
              ResultText(result_);
    return failure;
  }

  // extend:on[:WxH], extend:off
  std::string Extend(const std::string& arg, std::string* detail) {
    const std::vector<std::string> parts = Split(arg, ':');
 uint16_t width = options_.nativeWidth, height = options_.nativeHeight;
    const bool on = parts[0] == "on";
    // The two forms have different limits: "on" may be followed by one size, "off" must stand
    // alone. "extend:off:800x600" is therefore refused, as is a first word other than these two.
    if (on ? parts.size() > 2 || (parts.size() == 2 && !ParseSize(parts[1], &width, &height))
           : parts[0] != "off" || parts.size() != 1) {
      return "bad step 'extend:" + arg + "'";
    }
    // Turning the extension off still sends a size, the native one, since the structure has fields
    // for it.
    const DISP_EXTEND extend{static_cast<uint8_t>(on ? 1 : 0), width, height};
    const std::string failure = Checked(sim_.DispExtend(extend, &result_), detail, true);
    *detail = std::string(on ? "on " + std::to_string(width) + "x" + std::to_string(height) : "off") + ", " +
              ResultText(result_);
    if (failure.empty() && sim_.CurrentProfile() == Profile::kServer) *detail += ", then SRV_STATUS_CHANGED";
    return failure;
  }

  // entered:COUNT[:SECONDS]
  std::string WaitEntered(const std::string& arg, std::string* detail) {
    long count = 0, seconds = kDefaultFramesSeconds;
    if (!ParseCountAndSeconds(arg, &count, &seconds)) return "bad step 'entered:" + arg + "'";
    if (sim_.WaitCursorEntered(static_cast<uint64_t>(count), static_cast<int>(seconds * 1000)) < 0) {
      return sim_.LastError();
    }
    *detail = std::to_string(sim_.CursorEntered()) + " CURSOR_ENTERED notifications";
    return {};
  }

  // keepalives:COUNT[:SECONDS]: the PC's keep-alives in all, on the USB control connection over
  // USB, else on the control connection in the profile's form.
  std::string KeepAlives(const std::string& arg, std::string* detail) {
    long count = 0;
    long seconds = kDefaultFramesSeconds;
    if (!ParseCountAndSeconds(arg, &count, &seconds)) return "bad step 'keepalives:" + arg + "'";
    // Over USB the keep-alives arrive on the link's own control connection, which the session does
    // not count, so the two counters must not be mixed.
    if (!usb_) {
      if (sim_.WaitKeepAlives(static_cast<uint64_t>(count), static_cast<int>(seconds * 1000)) < 0) {
        return sim_.LastError();
      }
      *detail = std::to_string(sim_.KeepAlives()) + " keep-alives";
      *detail += sim_.CurrentProfile() == Profile::kServer ? " (SRV_CHECKCONNECTION notifications, unanswered)"
                                                           : " (check-connection requests, answered)";
      return {};
    }
    if (usb_->WaitKeepAlives(static_cast<uint64_t>(count), static_cast<int>(seconds * 1000)) < 0) {
      return usb_->LastError();
    }
    *detail = std::to_string(usb_->KeepAlives()) + " keep-alives";
    return {};
  }

  // show:online|away|xa|dnd|chat: the tablet's presence (the PC closes the streams of a tablet
  // that is not online).
  std::string Show(const std::string& arg, std::string* detail) {
    // Only the tunnel has a presence to change. Checking first also protects the use of tunnel_
    // below, which is null without --tunnel.
    if (!tunnel_) return "show: is a presence of the tunnel (--tunnel)";
    if (arg != "online" && arg != "away" && arg != "xa" && arg != "dnd" && arg != "chat") {
      return "bad show '" + arg + "'";
    }
    // XMPP has no show value for plain availability: a presence without one means online, so
    // "online" is passed as an empty text.
    if (tunnel_->SendPresence(arg == "online" ? "" : arg) < 0) return tunnel_->LastError();
    *detail = "presence " + arg;
    return {};
  }

  std::string Raw(const std::string& arg, std::string* detail) {
    const std::vector<std::string> parts = Split(arg, ':');
    long minor = 0;
    // Two hex digits make a byte, so an odd number of them is refused. The digits may be left out:
    // "raw:3:" sends a packet with an empty payload.
    if (parts.size() != 2 || !ParseNumber(parts[0], 0, 0xFFFF, &minor) || parts[1].size() % 2 != 0) {
      return "bad raw packet '" + arg + "'";
    }
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < parts[1].size(); i += 2) {
      long byte = 0;
      char* end = nullptr;
      const std::string pair = parts[1].substr(i, 2);
      byte = std::strtol(pair.c_str(), &end, 16);
      // strtol would skip a leading space and accept a sign, so the first character is required to
      // be a hex digit. A bad second one shows in *end, which also catches "0x".
      if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return "bad byte '" + pair + "'";
      payload.push_back(static_cast<uint8_t>(byte));
    }
    if (sim_.SendRaw(static_cast<uint16_t>(minor), payload) < 0) return sim_.LastError();
    *detail = PacketTypeName(VELMAR_MAJOR_DATA, static_cast<uint16_t>(minor)) + ", " + std::to_string(payload.size()) +
              " payload bytes";
    return {};
  }

  // Refers to the Options in main, which is declared before the Runner and therefore outlives it.
  const Options& options_;
  // Declared before usb_ and tunnel_ and so destroyed after them, since members go in reverse
  // order. Both links are given a pointer to it in Connect and must be gone first; keep this
  // order.
  TabletSim sim_;
  size_t keyCursor_ = 0;          // lock-key notifications looked at by keys: steps
  size_t keyChangesPrinted_ = 0;
  // The answer to the latest request that has one. Each such step overwrites it, so it is valid
  // only right after its call.
  VELMAR_RESPONSE_RESULT result_{};
  ServerInfo info_;
  bool haveInfo_ = false;
  bool soundAsked_ = false;
  // Stays empty until a discover step has had an answer.
  std::string discovered_;
  std::unique_ptr<UsbLink> usb_;  // with --usb; closed (socket files removed) before the session
  TunnelOptions tunnelOptions_;
  std::unique_ptr<TunnelLink> tunnel_;  // with --tunnel; signed out before the session ends
};

// A run ended by a signal still removes its socket files. The paths are fixed before the
// handler is armed; unlink is safe in a handler.
constexpr size_t kMaxSocketPaths = 8;
// Plain static storage, because a signal handler must not allocate memory or touch a std::string
// that the program may be changing. 108 is the size of a Unix socket address path on Linux,
// including its NUL.
char gSocketPaths[kMaxSocketPaths][108];
volatile sig_atomic_t gSocketPathCount = 0;

// The default action is restored and the signal raised again, so the process ends as killed by
// that signal and its parent sees this in the status. The signal is blocked while its handler
// runs, so the raised one takes effect when the handler returns.
extern "C" void RemoveSocketsAndDie(int signal) {
  for (sig_atomic_t i = 0; i < gSocketPathCount; ++i) ::unlink(gSocketPaths[i]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Copies the paths of the control port and of the listed ports into the static table. It needs the
// final options and must run after they are parsed; main calls it before Prepare, so the handler
// is in place when the socket files appear.
void ArmSocketCleanup(const Options& options) {
  std::vector<std::string> paths{UsbLink::SocketPath(*options.usbFolder, kUsbControlPort)};
  for (VELMAR_PORT_TYPE type : options.usbPorts) {
    paths.push_back(UsbLink::SocketPath(*options.usbFolder, static_cast<uint16_t>(kUsbControlPort + type)));
  }
  sig_atomic_t count = 0;
  for (const std::string& path : paths) {
    // A path too long for a slot, or one beyond the last slot, is left out rather than cut,
    // because a shortened path could name some other file. The test uses >=, since the NUL needs a
    // place too: 107 characters fit, 108 do not.
    if (count == static_cast<sig_atomic_t>(kMaxSocketPaths) || path.size() >= sizeof gSocketPaths[0]) continue;
    std::memcpy(gSocketPaths[count], path.c_str(), path.size() + 1);
    ++count;
  }
  // Published after the paths are complete and before the handler is installed, so the handler
  // does not meet a half-written entry.
  gSocketPathCount = count;
  struct sigaction action {};
  action.sa_handler = RemoveSocketsAndDie;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace

// Checks the whole command line, step names included, before it contacts anything, so a bad call
// ends with status 2 and no trace on the PC. Then it runs the steps in order and stops at the
// first failure, because later steps build on the state left by earlier ones.
int main(int argc, char** argv) {
  Options options;
  std::string steps = kDefaultSteps;
  bool stepsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") return Usage(true);
    if (flag == "--video") {
      options.video = true;
      continue;
    }
    // Remembers that the steps were chosen by the user, so the USB and tunnel defaults do not
    // replace them after the loop. Comparing the text would not do: someone may ask for the
    // default list explicitly.
    if (flag == "--steps" && i + 1 < argc) stepsGiven = true;
    // The flags from here on take a value, so one at the end of the line is an error. The next
    // argument is taken as the value whatever it looks like, even when it begins with two dashes.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    long number = 0;
    if (flag == "--profile") {
      if (value != "core" && value != "srv") return Usage();
      options.profile = value == "srv" ? Profile::kServer : Profile::kCore;
    } else if (flag == "--server") {
      options.server = value;
    } else if (flag == "--discover-to") {
      options.discoverTo = value;
    } else if (flag == "--source") {
      options.source = value;
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--code") {
      options.code = value;
    } else if (flag == "--native") {
      if (!ParseSize(value, &options.nativeWidth, &options.nativeHeight)) return Usage();
    } else if (flag == "--monitor") {
      if (!ParseNumber(value, 0, 0xFFFF, &number)) return Usage();
      options.monitor = static_cast<uint16_t>(number);
    } else if (flag == "--timeout") {
      if (!ParseNumber(value, 1, 3600 * 1000, &number)) return Usage();
      options.timeoutMs = static_cast<int>(number);
    } else if (flag == "--client-extra") {
      if (!ParseNumber(value, 0, 0xFF, &number)) return Usage();
      options.clientExtra = static_cast<uint8_t>(number);
    } else if (flag == "--png") {
      options.png = value;
      // The picture comes from the decoder, so asking for the file switches video on.
      options.video = true;
    } else if (flag == "--cursor-png") {
      options.cursorPng = value;
    } else if (flag == "--steps") {
      steps = value;
    } else if (flag == "--usb") {
      if (value.empty()) return Usage();
      options.usbFolder = value;
    } else if (flag == "--usb-ports") {
      if (!ParseUsbPortList(value, &options.usbPorts)) {
        std::fprintf(stderr, "tablet_sim: bad port list '%s' (names: CONTROL DATA SOUND HID CURSOR, each once)\n",
                     value.c_str());
        return Usage();
      }
    } else if (flag == "--tunnel") {
      if (value.empty()) return Usage();
      options.tunnelAccount = value;
    } else if (flag == "--tunnel-streams") {
      // A given list replaces the default 0 and 1 instead of adding to them.
      options.tunnelStreams.clear();
      for (const std::string& part : Split(value, ',')) {
        if (!ParseNumber(part, 0, 1000, &number)) return Usage();
        options.tunnelStreams.push_back(static_cast<int>(number));
      }
    } else if (flag == "--tunnel-desc") {
      options.tunnelDescription = value;
    } else if (flag == "--usb-wait") {
      // The upper limit is a day in milliseconds, 86,400,000, which fits the int it is stored in.
      if (!ParseNumber(value, 1, 24L * 3600 * 1000, &number)) return Usage();
      options.usbWaitMs = static_cast<int>(number);
    } else {
      return Usage();
    }
  }
  // Checked after the loop, as are the default steps below, so the order of the flags on the
  // command line does not matter.
  if (options.usbFolder && options.tunnelAccount) {
    std::fprintf(stderr, "tablet_sim: --usb and --tunnel exclude each other\n");
    return Usage();
  }
  if (options.usbFolder && !stepsGiven) steps = kDefaultUsbSteps;
  if (options.tunnelAccount && !stepsGiven) steps = kDefaultTunnelSteps;
  options.steps = SplitSteps(steps);
  for (const std::string& step : options.steps) {
    if (!KnownStep(step)) {
      std::fprintf(stderr, "tablet_sim: unknown step '%s'\n", step.c_str());
      return Usage();
    }
  }

  // Line buffering makes each line appear at once even when stdout is a pipe, where it would
  // otherwise be held back. A script can then follow the run, and complete lines are not lost when
  // a signal ends the process, which does not flush the buffer. It has to come before the first
  // output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Lives until main returns, so its destructor also runs on the early returns below and closes
  // the USB link and the tunnel there.
  Runner runner(options);
  if (options.usbFolder) ArmSocketCleanup(options);
  if (const std::string failure = runner.Prepare(); !failure.empty()) {
    std::printf("tablet_sim: prepare: FAILED: %s\n", failure.c_str());
    return 1;
  }
  for (const std::string& step : options.steps) {
    // Taken anew for each step, so a violation is charged to the step during which it was noticed.
    const auto violationsBefore = runner.ViolationMark();
    std::string detail;
    std::string failure = runner.Run(step, &detail);
    // What the readers saw in the background counts against the step too.
    if (const std::string violation = runner.NewViolation(violationsBefore); failure.empty() && !violation.empty()) {
      failure = "protocol violation: " + violation;
    }
    if (!failure.empty()) {
      std::printf("tablet_sim: %s: FAILED: %s\n", step.c_str(), failure.c_str());
      runner.PrintKeyChanges();
      // Called for the statistics lines and the picture files; its result is dropped because the
      // step's failure has already been printed and sets the exit status.
      runner.Finish();
      return 1;
    }
    std::printf("tablet_sim: %s: ok%s%s\n", step.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  }
  runner.PrintKeyChanges();
  // Finish waits for the decoder to become idle, and violations can still turn up meanwhile. This
  // mark lets them fail the run although the steps themselves passed.
  const auto violationsBefore = runner.ViolationMark();
  std::string failure = runner.Finish();
  if (const std::string violation = runner.NewViolation(violationsBefore); failure.empty() && !violation.empty()) {
    failure = "protocol violation: " + violation;
  }
  if (!failure.empty()) {
    std::printf("tablet_sim: finish: FAILED: %s\n", failure.c_str());
    return 1;
  }
  std::printf("tablet_sim: all %zu steps passed\n", options.steps.size());
  return 0;
}
