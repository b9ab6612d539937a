// The tablet_sim program run to its end: exit status and everything it printed.
#pragma once

#include <string>

#include "program_output.h"

namespace tablet_sim_test {

using zelnor_test::ProgramRun;
using zelnor_test::Streams;

// $ZELNOR_BIN_DIR/tablet_sim with these arguments (shell words); its stdout and stderr, or one
// of them.
inline ProgramRun RunProgram(const std::string& arguments, Streams streams = Streams::kBoth) {
  return zelnor_test::RunProgram("tablet_sim", arguments, streams);
}

}  // namespace tablet_sim_test
