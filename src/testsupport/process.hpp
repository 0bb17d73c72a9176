// Test support: running the real velkmask binary and talking to it.
//
//   testsupport::TempDir dir("print-identity");
//   auto node = testsupport::Process::Start({testsupport::Binary(), "-data-dir", dir.path()});
//   node->WaitForStderr("The certificate is self-signed", std::chrono::seconds(10));
//   std::string body = testsupport::Shell("curl -sk https://127.0.0.1:" + port + "/");
//   node->Signal(SIGTERM);
//   int status = node->Wait(std::chrono::seconds(10));
//
// For tests only; a Process is used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velk::testsupport {

// The velkmask binary of this build tree.
std::string Binary();

// A free TCP port on loopback (bound and released; good enough for tests).
int FreePort();

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command);

// A fresh directory under the system's temporary directory, removed at destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& name);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Process {
 public:
  // Starts the program with its standard output and error captured to files. Returns nullptr
  // when it cannot be started.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv);
  ~Process();  // kills the process if it still runs

  void Signal(int signo);
  // The exit status (0..255), 128+signal when killed by a signal, or -1 after the timeout (the
  // process is then killed).
  int Wait(std::chrono::milliseconds timeout);
  // Polls the captured standard error until it contains `needle`; false after the timeout or
  // when the process ended without it.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int status_ = -2;
  std::string out_path_, err_path_;
};

}  // namespace velk::testsupport
