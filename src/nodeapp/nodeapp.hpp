// The node shell: the one start-up routine of a node.
//
// The program command hands Main a Defaults record with two hooks. Run parses the command line,
// settles the data directory, loads or creates the identity, assembles the node, listens for
// HTTPS on all interfaces, logs the banner and serves until SIGINT or SIGTERM, then shuts down
// with a 5-second grace period.
//
//   int main(int argc, char** argv) {
//     nodeapp::Defaults d{.program = "velkmask", .title = "VELK mask node", .port = 8444, ...};
//     return nodeapp::Main(d, argc, argv);
//   }
//
// Exit statuses: 0 after a clean shutdown, -h/-help or print-identity; 1 when start-up fails
// (one line "<program>: <error>" on standard error); 2 for a bad command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "catalog/catalog.hpp"
#include "frames/store.hpp"
#include "httpapi/service.hpp"
#include "identity/identity.hpp"
#include "nodeapp/flags.hpp"
#include "peers/peers.hpp"
#include "records/records.hpp"

namespace velk::nodeapp {

// What the Extend hook receives: the node's long-lived objects, owned by the shell for the life
// of the process; the hook only borrows them.
struct Env {
  const identity::Identity* identity = nullptr;
  const catalog::Catalog* catalog = nullptr;
  frames::Store* frames = nullptr;
  peers::Store* peers = nullptr;
  records::Store* records = nullptr;
  base::Logger* logger = nullptr;
  httpapi::Config* config = nullptr;  // filled; the hook may change it before the service is built
};

struct Defaults {
  std::string program;       // names the flag set and prefixes the fatal error line
  std::string title;         // first words of the banner
  int64_t port = 0;          // default HTTPS port
  std::string default_peer;  // default peer address offered to the browser
  std::string node_type;     // default node type when neither flag nor node file gives one
  std::string data_subdir;   // data directory beside the executable; empty: the folder itself
  bool adopt_flat_files = false;
  // Registers the program's own flags after the shell's. May be empty.
  std::function<void(FlagSet&)> add_flags;
  // Plugs the program's device in; returns extra banner lines. May be empty.
  std::function<base::Result<std::vector<std::string>>(Env&)> extend;
};

// The parsed command line.
struct Options {
  int64_t port = 0;
  std::string data_dir;
  std::string advertise;
  std::string node_type;
  std::string node_id;
  std::string peer;
  int64_t log_tail = 500;
  bool insecure_peers = true;
  std::string hosts;
  bool print_identity = false;
};

// Runs Run with the process's arguments; on error prints "<program>: <error>" and returns 1.
int Main(const Defaults& defaults, int argc, char** argv);

// Start-up, serving and shutdown. Exits the process itself for -h (0) and a bad command line (2).
[[nodiscard]] base::Status Run(const std::vector<std::string>& args, const Defaults& defaults);

// Registers the shell's flags, in order, bound to `options`.
void RegisterFlags(FlagSet& flags, Options& options, const Defaults& defaults);

// The identity printout of print-identity.
std::string FormatIdentity(const identity::Identity& id);

// Moves an older flat layout (files beside the executable) into the data directory. Returns the
// names moved. Errors: "moving %s into %s: %w", or the file-system error when `target` cannot be
// tested or created.
[[nodiscard]] base::Result<std::vector<std::string>> AdoptFlatFiles(const std::string& base,
                                                                    const std::string& target);

// Comma-separated items, trimmed of blanks, empty items dropped, order and duplicates kept.
std::vector<std::string> SplitList(std::string_view text);

}  // namespace velk::nodeapp
