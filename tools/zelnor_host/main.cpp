// zelnor_host: runs the core library from the command line, as the tray program does:
// registers for notifications (printed), starts the core, runs until SIGINT or SIGTERM (or
// for the given seconds), then stops it.
//
//   zelnor_host [--for SECONDS] [--auto-code CODE] [--google ACCOUNT [--google-password]]
//
// Power and session events (ZELNOR_POWER=real|sim; real: logind on $ZELNOR_POWER_BUS or the
// system bus) are mapped as the tray program maps them: suspend and a session going inactive
// to SLEEP, resume and the session becoming active again to WAKE. Without them (no bus, no
// logind) the host runs on and says so.
//
// --auto-code turns automatic admission on with that connection code (what the tray program
// pushes from its settings), so a tablet presenting the code is admitted without asking.
//
// --google signs in to the Google tunnel's XMPP service after start-up with that account (an
// e-mail address) and the OAuth 2.0 access token in $ZELNOR_GOOGLE_TOKEN, as the tray program
// does; with --google-password the password login with $ZELNOR_GOOGLE_PASSWORD instead.
// Secrets are taken from the environment only, never from the command line, and never printed.
// The sign-in's outcome arrives as notifications (type 2, subtype 256 to 259); the host signs
// out before it stops the core. Server and trust: ZELNOR_XMPP_SERVER, ZELNOR_XMPP_PORT,
// ZELNOR_XMPP_CA_FILE.
//
// Settings come from $ZELNOR_HOME (default ~/.config/zelnor); the debug log goes to
// $XDG_DATA_HOME (default ~/.local/share)/Quorvel/Zelnor Windows Server/.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "power/power.h"
#include "zelnorlib/zelnorlib.h"

namespace power = zelnor::platform::power;

namespace {

int PrintNotification(int32_t clientId, int32_t type, int32_t subType, intptr_t param) {
  if (type == ZELNOR_NOTI_TYPE_OPTION && param != 0) {
    // The extend-mode decision is ours to free, as the tray program does.
    const auto* mode = reinterpret_cast<const GET_EXTEND_MODE*>(param);
    std::printf("notification: client %d, OPTION %d, extend mode {%d, %d, %d, %d}\n", clientId, subType,
                mode->bPossibleVExtDisplay, mode->bCantUseVddm, mode->bChangeToVddm, mode->bNoExistVirtualDisplay);
    std::free(reinterpret_cast<void*>(param));
    return 0;
  }
  std::printf("notification: client %d, type %d, subtype %d, param %#lx\n", clientId, type, subType,
              static_cast<unsigned long>(param));
  return 0;
}

std::string FromEnvOrHome(const char* var, const char* underHome) {
  if (const char* v = std::getenv(var); v && *v) return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + underHome;
}

// Asked for (--help): on stdout with status 0; after a bad argument: on stderr with status 2.
int Usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: zelnor_host [--for SECONDS] [--auto-code CODE] [--google ACCOUNT [--google-password]]\n");
  return asked ? 0 : 2;
}

// Automatic admission with the given code (1 to 15 ASCII characters).
int PushAutoCode(const std::string& code) {
  ZELNOR_USER_SETTING setting{};
  if (ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_GET_USER_SETTING, &setting) != 0) return -1;
  setting.AutoConnect = 1;
  setting.AutoConnectCodeLength = static_cast<uint32_t>(code.size());
  std::memset(setting.AutoConnectCode, 0, sizeof setting.AutoConnectCode);
  for (size_t i = 0; i < code.size(); ++i) setting.AutoConnectCode[i] = static_cast<unsigned char>(code[i]);
  return ZelnorLibUIRequest(ZELNOR_UI_REQUEST_TYPE_SET_USER_SETTING, &setting);
}

// Starts the Google sign-in; false when it could not start.
bool GoogleSignIn(const std::string& account, bool password) {
  const char* variable = password ? "ZELNOR_GOOGLE_PASSWORD" : "ZELNOR_GOOGLE_TOKEN";
  const char* secret = std::getenv(variable);
  if (secret == nullptr || *secret == '\0') {
    std::fprintf(stderr, "zelnor_host: --google needs $%s\n", variable);
    return false;
  }
  const int result = password ? ZelnorLibGoogleLogin(account.c_str(), secret)
                              : ZelnorLibGoogleOAuth2Login(account.c_str(), secret);
  if (result < 0) {
    std::fprintf(stderr, "zelnor_host: Google sign-in of %s did not start (error %d)\n", account.c_str(), result);
    return false;
  }
  std::printf("zelnor_host: Google sign-in of %s started (%s)\n", account.c_str(), password ? "password" : "token");
  return true;
}

// Runs on the power source's thread; the core takes UI requests one at a time from it, and the
// main thread makes none while the source runs.
void OnPowerEvent(power::PowerEvent event) {
  const bool sleep = event == power::PowerEvent::Suspend || event == power::PowerEvent::SessionInactive;
  // Lock, log-off and shutdown are the tray program's business; the host only sleeps and wakes.
  if (!sleep && event != power::PowerEvent::Resume && event != power::PowerEvent::SessionActive) {
    std::printf("zelnor_host: %s event, no request\n", power::EventName(event));
    return;
  }
  const char* request = sleep ? "SLEEP" : "WAKE";
  std::printf("zelnor_host: %s event, request %s\n", power::EventName(event), request);
  const int result = ZelnorLibUIRequest(sleep ? ZELNOR_UI_REQUEST_TYPE_SLEEP : ZELNOR_UI_REQUEST_TYPE_WAKE, nullptr);
  std::printf("zelnor_host: %s result %d\n", request, result);
}

}  // namespace

int main(int argc, char** argv) {
  long seconds = -1;
  std::string autoCode;
  std::string googleAccount;
  bool googlePassword = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) return Usage(true);
    if (std::strcmp(argv[i], "--for") == 0 && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || seconds < 0) return Usage();
    } else if (std::strcmp(argv[i], "--auto-code") == 0 && i + 1 < argc) {
      autoCode = argv[++i];
      if (autoCode.empty() || autoCode.size() > 15) return Usage();
    } else if (std::strcmp(argv[i], "--google") == 0 && i + 1 < argc) {
      googleAccount = argv[++i];
    } else if (std::strcmp(argv[i], "--google-password") == 0) {
      googlePassword = true;
    } else {
      return Usage();
    }
  }

  setvbuf(stdout, nullptr, _IOLBF, 0);

  // Signals are taken synchronously below, never in a handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::printf("zelnor_host: settings in %s\n", FromEnvOrHome("ZELNOR_HOME", "/.config/zelnor").c_str());
  std::printf("zelnor_host: debug log in %s/Quorvel/Zelnor Windows Server/\n",
              FromEnvOrHome("XDG_DATA_HOME", "/.local/share").c_str());

  ZelnorLibRegisterNotification(PrintNotification);
  const int result = ZelnorLibStartup();
  if (result < 0) {
    std::fprintf(stderr, "zelnor_host: the core failed to start (error %d); see the debug log\n", result);
    return 1;
  }
  // After the start-up, which applied the log settings of the registry.
  DbgOut(DBG_APPLICATION, DBG_TRACE, "zelnor_host", __LINE__, 0, L"core started (pid %d)", getpid());
  if (!autoCode.empty()) {
    if (PushAutoCode(autoCode) != 0) std::fprintf(stderr, "zelnor_host: could not set the connection code\n");
    else std::printf("zelnor_host: automatic admission with code %s\n", autoCode.c_str());
  }
  if (!googleAccount.empty()) GoogleSignIn(googleAccount, googlePassword);
  std::unique_ptr<power::PowerSource> powerSource = power::Create();
  const int powerResult = powerSource->Start(OnPowerEvent);
  if (powerResult < 0)
    std::printf("zelnor_host: no power or session events (error %d); running without them\n", powerResult);
  else
    std::printf("zelnor_host: following power and session events\n");

  std::printf("zelnor_host: core started; %s\n",
              seconds < 0 ? "stop with Ctrl-C or SIGTERM" : ("stopping in " + std::to_string(seconds) + " s").c_str());

  int sig = 0;
  if (seconds < 0) {
    sigwait(&stopSignals, &sig);
  } else {
    // A signal outside the set (one the core handles) interrupts the wait: wait on for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        sig = 0;
        break;
      }
      timespec timeout{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      sig = sigtimedwait(&stopSignals, nullptr, &timeout);
      if (sig > 0) break;
      if (errno == EAGAIN) {
        sig = 0;
        break;
      }
    }
  }
  std::printf("zelnor_host: %s, stopping the core\n", sig > 0 ? strsignal(sig) : "time is up");
  // No request may race the shutdown: the events end first.
  powerSource->Stop();
  if (!googleAccount.empty()) {
    ZelnorLibGoogleLogout();
    std::printf("zelnor_host: signed out of Google\n");
  }
  ZelnorLibCleanup();
  DbgOut(DBG_APPLICATION, DBG_TRACE, "zelnor_host", __LINE__, 0, L"core stopped");
  std::printf("zelnor_host: core stopped\n");
  return 0;
}
