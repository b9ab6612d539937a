// Child processes (our stand-in for CreateProcess and the process list): a program started
// with an argument vector, never through a shell, so that text from devices stays one
// argument; bounded waits; and the scan of this user's processes of one program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zelnor::platform::process {

struct SpawnOptions {
  std::string program;            // path of the executable (no PATH search)
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  std::string workingDir;         // empty: the caller's
  std::string stdoutFile;         // empty: /dev/null; else created or truncated, mode 0644
  // stdin is always /dev/null and stderr /dev/null; no other descriptor reaches the child.
};

// A started child. Destroying it without a finished wait leaves the child running; it is
// reaped later (by a later Wait on it, or by ReapLeftovers).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Waits at most timeout for the child to end. True with *exitCode set (the exit status, or
  // 128 + signal number when a signal ended it); false on time-out (child left running).
  bool Wait(std::chrono::milliseconds timeout, int* exitCode);

 private:
  friend int Spawn(const SpawnOptions&, Child*);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = true;
};

// 0 with *child set, or a negative errno (-ENOENT: no such program, ...), logged.
int Spawn(const SpawnOptions& options, Child* child);

// Reaps children left running by a timed-out wait that have ended since. Never blocks.
void ReapLeftovers();

// This user's processes whose /proc/PID/exe is the given file (when exePath is not empty) or
// any file named exeName, e.g. "adb". A file replaced or removed since it was started still
// counts. This process is never in the list.
std::vector<pid_t> FindProcesses(const std::string& exeName, const std::string& exePath);
// The file a process runs (/proc/PID/exe, without a " (deleted)" mark), or empty.
std::string ExePath(pid_t pid);
// SIGKILL; 0, or a negative errno.
int Kill(pid_t pid);
// The path of this process's executable (/proc/self/exe), or empty.
std::string SelfExePath();
// True when path names an existing regular file that we may execute.
bool IsExecutable(const std::string& path);
// The first executable file called name in a folder of $PATH, as a shell would run it; empty
// when there is none or $PATH is not set.
std::string FindOnPath(const std::string& name);

}  // namespace zelnor::platform::process
