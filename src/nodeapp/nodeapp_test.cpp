// Process tests: the real velkmask binary started on loopback ports with temporary data
// directories.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "testsupport/process.hpp"

namespace velk::nodeapp {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testsupport::Binary;
using testsupport::Process;
using testsupport::Shell;
using testsupport::TempDir;

// Sorted so comparisons do not depend on the order the directory lists its entries.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that print-identity creates only the key, certificate and node file. It also checks that
// the key is readable by its owner alone and that the printout matches FormatIdentity's layout
// exactly.
TEST(Binary, PrintIdentityOnAnEmptyDirectory) {
  TempDir dir("print-identity");
  std::string data = dir.path() + "/data";
  auto p = Process::Start({Binary(), "-print-identity", "--data-dir=" + data});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->Wait(seconds(20)), 0) << p->Stderr();

  EXPECT_EQ(DirNames(data), (std::vector<std::string>{"velk-cert.pem", "velk-key.pem", "velk-node.json"}))
      << "no frame log, peer file or records directory";
  struct stat st{};
  ASSERT_EQ(::stat((data + "/velk-key.pem").c_str(), &st), 0);
  // 0600 means read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string err = p->Stderr();
  EXPECT_NE(err.find(" created " + data + "/velk-key.pem\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" created " + data + "/velk-cert.pem\n"), std::string::npos) << err;

  std::string out = p->Stdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("^node        LDU / P:NODE-([0-9A-F]{8})\n"
                 "alg         ES384\n"
                 "kid         ([0-9a-f]{16})\n"
                 "fingerprint ([0-9a-f]{2}(:[0-9a-f]{2}){31})\n"
                 "key         " + data + "/velk-key.pem\n"
                 "cert        " + data + "/velk-cert.pem \\(valid to \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\)\n"
                 "\n-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/=\n]+-----END PUBLIC KEY-----\n$")))
      << out;
  // m[2] is the kid and m[1] the hex part of the node id; the id must equal the kid's first eight
  // characters in upper case.
  std::string kid = m[2];
  std::string upper;
  for (char c : kid.substr(0, 8)) upper += static_cast<char>(std::toupper(c));
  EXPECT_EQ(m[1], upper) << "the node id is derived from the kid";

  // A second run creates nothing and prints the same identity.
  auto again = Process::Start({Binary(), "-print-identity", "--data-dir=" + data});
  // An empty stderr on the second run shows nothing was created again.
  ASSERT_EQ(again->Wait(seconds(20)), 0);
  EXPECT_EQ(again->Stdout(), out);
  EXPECT_EQ(again->Stderr(), "");
}

// Each case runs the binary against the shared data directory and checks the exit status and a
// piece of stderr. The status is 1 for errors found by Run, 2 for a flag-parsing failure and 0 for
// help.
TEST(Binary, ExitStatuses) {
  TempDir dir("exit");
  const struct {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  } cases[] = {
      {{"-port", "0"}, 1, "velkmask: --port 0 is not a valid port\n"},
      {{"-port=65536"}, 1, "velkmask: --port 65536 is not a valid port\n"},
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag\nUsage of velkmask:\n"},
      {{"-port", "abc"}, 2, "Usage of velkmask:"},
      {{"-h"}, 0, "Usage of velkmask:"},
      {{"-node-type", "ldu", "-print-identity"}, 1,
       "velkmask: identity: node type \"ldu\" must be exactly three uppercase letters, like CSU or TMH\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{Binary(), "-data-dir", dir.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto p = Process::Start(argv);
    EXPECT_EQ(p->Wait(seconds(20)), c.status) << c.args[0];
    EXPECT_NE(p->Stderr().find(c.stderr_has), std::string::npos) << c.args[0] << ": " << p->Stderr();
  }
}

TEST(Binary, FileSizeLimitIsAnErrorNotASignal) {
  // Under a file size limit smaller than the certificate, creating the identity fails with the
  // write's error and status 1; the process is not ended by SIGXFSZ.
  TempDir dir("fsize");
  // The shell sets the limit on itself, then execs the binary with the remaining words as
  // arguments, so "$0" is the binary path.
  auto p = Process::Start({"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"", Binary(), "-print-identity",
                           "--data-dir=" + dir.path()});
  ASSERT_EQ(p->Wait(seconds(20)), 1) << p->Stderr();
  EXPECT_TRUE(p->Stderr().starts_with("velkmask: identity: ")) << p->Stderr();
  // The failing write must be the certificate's temporary file, and the text must end with the
  // EFBIG message.
  EXPECT_NE(p->Stderr().find("velk-cert.pem.tmp-"), std::string::npos) << p->Stderr();
  EXPECT_TRUE(p->Stderr().ends_with(": file too large\n")) << p->Stderr();
}

// Parameterized by the signal that stops the node.
class Serving : public ::testing::TestWithParam<int> {};

TEST_P(Serving, ServesTlsAndStopsOnSignal) {
  TempDir dir("serve");
  int port = testsupport::FreePort();
  auto p = Process::Start({Binary(), "-port", std::to_string(port), "-data-dir", dir.path()});
  ASSERT_TRUE(p->WaitForStderr("The certificate is self-signed, so the browser will warn once.", seconds(20)))
      << p->Stderr();
  std::string err = p->Stderr();
  EXPECT_NE(err.find(" VELK mask node LDU / P:NODE-"), std::string::npos) << err;
  EXPECT_NE(err.find("  listening   https://localhost:" + std::to_string(port) + "/\n"), std::string::npos) << err;
  // With no -peer, velkmask's own default peer is shown as the target, not this node's random
  // port.
  EXPECT_NE(err.find("  target      localhost:8443\n"), std::string::npos) << err;

  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(Shell("curl -sk -o /dev/null -w '%{http_code}' " + url), "200") << "the web application";
  std::string tls = Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -tls1_2 2>/dev/null");
  EXPECT_NE(tls.find("Server public key is 384 bit"), std::string::npos) << tls;
  // TLS 1.1 must be refused; curl prints 000 when no HTTP exchange took place.
  EXPECT_EQ(Shell("curl -sk -o /dev/null -w '%{http_code}' --tlsv1.1 --tls-max 1.1 " + url), "000");

  auto start = std::chrono::steady_clock::now();
  p->Signal(GetParam());
  EXPECT_EQ(p->Wait(seconds(10)), 0);
  // Exit must come within six seconds of the signal, which allows the five-second shutdown grace
  // period plus a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(6));
  std::string name = GetParam() == SIGINT ? "interrupt" : "terminated";
  EXPECT_NE(p->Stderr().find(" " + name + " received, shutting down\n"), std::string::npos) << p->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Signals, Serving, ::testing::Values(SIGINT, SIGTERM));

// Two nodes share one port and data directory; the second must fail to listen with status 1 and
// the bind error in its fatal line.
TEST(Binary, PortInUse) {
  TempDir dir("inuse");
  int port = testsupport::FreePort();
  auto first = Process::Start({Binary(), "-port", std::to_string(port), "-data-dir", dir.path()});
  ASSERT_TRUE(first->WaitForStderr("The certificate is self-signed", seconds(20)));
  auto second = Process::Start({Binary(), "-port", std::to_string(port), "-data-dir", dir.path()});
  EXPECT_EQ(second->Wait(seconds(20)), 1);
  EXPECT_NE(second->Stderr().find("velkmask: listen on :" + std::to_string(port) + ": address already in use\n"),
            std::string::npos)
      << second->Stderr();
}

}  // namespace
}  // namespace velk::nodeapp
