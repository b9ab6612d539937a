// Certificates for the tests' TLS peers, made with the openssl program: a CA, another CA that
// signs nothing (a foreign CA for refusal cases) and a server certificate for 127.0.0.1 and
// localhost signed by the first.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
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
// server.pem and server.key; openssl's output goes to dir/openssl.log. 0, or -EIO.
inline int MakeTestCertificates(const std::string& dir, const std::string& caName) {
  const std::string log = dir + "/openssl.log";
  const std::string ext = dir + "/server.ext";
  {
    std::ofstream f(ext);
    f << "basicConstraints=CA:FALSE\n"
         "keyUsage=digitalSignature,keyEncipherment\n"
         "extendedKeyUsage=serverAuth\n"
         "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    if (!f) return -EIO;
  }
  auto makeCa = [&](const std::string& name, const std::string& cn) {
    return RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days",
                     "2", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"},
                    log);
  };
  if (makeCa("ca", caName) != 0 || makeCa("other_ca", "Zelnor Other CA") != 0) return -EIO;
  if (RunQuiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
               log) != 0) {
    return -EIO;
  }
  if (RunQuiet({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                dir + "/ca.key", "-set_serial", "2", "-days", "2", "-extfile", ext, "-out", dir + "/server.pem"},
               log) != 0) {
    return -EIO;
  }
  return 0;
}

}  // namespace zelnor_test
