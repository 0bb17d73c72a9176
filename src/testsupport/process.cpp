/*
 * Runs a program as a child process for tests, sending its standard output and error to
 * per-process temporary files that are read back on each call, and adds helpers for temporary
 * directories, loopback ports and shell output. A Process keeps the child's pid and a status where
 * -2 means not yet reaped. Wait, WaitForStderr and the destructor reap the child and store its
 * result. Signal acts only while the status is -2.
 */
#include "testsupport/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "base/file.hpp"

#ifndef VELK_BINARY_DIR
#error "VELK_BINARY_DIR must name the build tree"
#endif

namespace velk::testsupport {

namespace fs = std::filesystem;

std::string Binary() { return std::string(VELK_BINARY_DIR) + "/velkmask"; }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port; getsockname reports it and the socket is closed
  // again.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TempDir::TempDir(const std::string& name) {
  std::random_device rd;
  // Pid plus a random number below 1000000, e.g. velk-print-identity-4321-58213, keeps parallel
  // tests apart.
  path_ = (fs::temp_directory_path() / ("velk-" + name + "-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(rd() % 1000000)))
              .string();
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv) {
  std::unique_ptr<Process> p(new Process());
  // Gives each Process a distinct stem, e.g. velk-proc-4321-0, then -1.
  static std::atomic<int> counter{0};
  std::string stem = (fs::temp_directory_path() / ("velk-proc-" + std::to_string(::getpid()) + "-" +
                                                   std::to_string(counter++)))
                         .string();
  p->out_path_ = stem + ".out";
  p->err_path_ = stem + ".err";
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  // The child execs argv[0] as a path, since execv does not search PATH; exit status 127 means
  // exec failed.
  if (pid == 0) {
    int out = ::open(p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  p->pid_ = pid;
  return p;
}

Process::~Process() {
  if (status_ == -2 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void Process::Signal(int signo) {
  if (status_ == -2) ::kill(pid_, signo);
}

int Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ != -2) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by signal maps to 128 plus the signal, e.g. SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Stored so later Wait calls return -1 at once.
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stderr().find(needle) != std::string::npos) return true;
    if (status_ == -2) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Checked once more because the needle may have been written just before exit.
        return Stderr().find(needle) != std::string::npos;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A missing or unreadable file yields an empty string.
std::string Process::Stdout() const { return base::ReadFile(out_path_).value_or(""); }
std::string Process::Stderr() const { return base::ReadFile(err_path_).value_or(""); }

}  // namespace velk::testsupport
