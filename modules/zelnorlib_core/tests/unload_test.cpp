// A host that exits with the core still started: the library stops the core as it unloads,
// instead of hanging on its running threads or ending in std::terminate.
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

extern char** environ;

TEST(LibraryUnload, AStartedCoreIsStoppedWhenTheHostExits) {
  const std::string program = std::string(std::getenv("ZELNOR_BIN_DIR")) + "/zelnorcore_exit_without_cleanup";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // ctest's time-out catches a hang
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::ifstream log(std::string(std::getenv("XDG_DATA_HOME")) +
                    "/Quorvel/Zelnor Windows Server/Zelnor Windows Server-0.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("core still started at unload; cleaning up"), std::string::npos);
  EXPECT_NE(text.str().find("Procedure stopped"), std::string::npos);
}
