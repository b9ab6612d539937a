// The other process of the instance tests, started through FakeProgram; its one stdout line
// reports what it saw.
//   instance_test_peer hold <name> [<title>]   take the mutex (and serve <title>) until stdin ends
//   instance_test_peer second <name> <title> <count>
//                                              a second start: find, show, then <count> posts
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "instance/instance.h"
#include "instance_test_peer.h"

namespace inst = zelnor::platform::instance;

namespace {

const char* ResultName(inst::MutexResult r) {
  switch (r) {
    case inst::MutexResult::Created: return "created";
    case inst::MutexResult::AlreadyExists: return "exists";
    case inst::MutexResult::Failed: return "failed";
  }
  return "?";
}

void WaitForEndOfInput() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "hold" && (argc == 3 || argc == 4)) {
    inst::NamedMutex mutex;
    const inst::MutexResult r = mutex.Create(argv[2]);
    inst::InstanceListener listener;
    std::string line = ResultName(r);
    if (r == inst::MutexResult::Created && argc == 4) {
      line += listener.Start(argv[2], argv[3], [](const inst::WindowRequest&) {}) == 0 ? " listening" : " no-listener";
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    WaitForEndOfInput();
    return 0;
  }
  if (mode == "second" && argc == 5) {
    inst::NamedMutex mutex;
    const inst::MutexResult r = mutex.Create(argv[2]);
    const bool found = inst::FindWindowByTitle(argv[2], argv[3]);
    const bool shown = found && inst::ShowInstanceWindow(argv[2], argv[3]);
    int posted = 0;
    const int count = std::atoi(argv[4]);
    for (int i = 0; shown && i < count; ++i) {
      const inst::WindowRequest p = zelnor_test::PeerPost(i);
      if (inst::PostInstanceMessage(argv[2], argv[3], p.msg, p.wParam, p.lParam)) ++posted;
    }
    std::printf("%s find=%d show=%d posted=%d\n", ResultName(r), found, shown, posted);
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: instance_test_peer hold <name> [<title>] | second <name> <title> <count>\n");
  return 2;
}
