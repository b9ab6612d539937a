// A program of the tree ($ZELNOR_BIN_DIR/<program>) run to its end: its exit status and what it
// printed, on both streams or on one of them.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelnor_test {

struct ProgramRun {
  int status = -1;  // -1 when it did not exit normally
  std::string output;
};

// What of the program's output a run keeps.
enum class Streams { kBoth, kStdout, kStderr };

// A shell command run to its end; the output is what it writes to its standard output.
inline ProgramRun RunCommand(const std::string& command) {
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// `arguments` are shell words; standard input is empty.
inline ProgramRun RunProgram(const std::string& program, const std::string& arguments,
                             Streams streams = Streams::kBoth) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const char* redirect = streams == Streams::kBoth     ? " 2>&1"
                         : streams == Streams::kStdout ? " 2>/dev/null"
                                                       : " 2>&1 >/dev/null";
  return RunCommand(std::string(bin ? bin : ".") + "/" + program + " " + arguments +
                    " </dev/null" + redirect);
}

}  // namespace zelnor_test
