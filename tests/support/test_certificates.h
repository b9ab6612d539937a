// Certificates for the tests' TLS peers, made with the openssl program: a CA, another CA that
// signs nothing (a foreign CA for refusal cases) and a server certificate for 127.0.0.1 and
// localhost signed by the first.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace zelnor_test {

// Runs args (looked up on PATH) with no input and its output appended to logFile; its exit
// status, or -1 when it could not run or did not exit.
inline int RunQuiet(const std::vector<std::string>& args, const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes dir/ca.pem and ca.key (common name caName), other_ca.pem and other_ca.key, and
// server.pem and server.key, with make_test_certificates.sh (run.sh makes its peers'
// certificates with it too); openssl's output goes to dir/openssl.log. 0, or -EIO.
inline int MakeTestCertificates(const std::string& dir, const std::string& caName) {
  return RunQuiet({"bash", ZELNOR_TEST_SUPPORT_DIR "/make_test_certificates.sh", dir, caName}, dir + "/openssl.log") == 0
             ? 0
             : -EIO;
}

}  // namespace zelnor_test
