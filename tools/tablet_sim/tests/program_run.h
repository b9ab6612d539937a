// The tablet_sim program run to its end: exit status and everything it printed.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tablet_sim_test {

struct ProgramRun {
  int status = -1;  // -1 when it did not exit normally
  std::string output;
};

// $ZELNOR_BIN_DIR/tablet_sim with these arguments (shell words), stderr into the output.
inline ProgramRun RunProgram(const std::string& arguments) {
  const char* bin = std::getenv("ZELNOR_BIN_DIR");
  const std::string command = std::string(bin ? bin : ".") + "/tablet_sim " + arguments + " 2>&1";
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

}  // namespace tablet_sim_test
