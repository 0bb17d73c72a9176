// The node's command line: the input cut at NUL bytes is the argument list, parsed by the flag
// set with the node's flags (the shell's own, mirrored from nodeapp::RegisterFlags so that this
// target needs only the flag parser, then the mask device's switches). Parsing never crashes; an error always says what was wrong; the
// arguments left over are a tail of the input.
#include "fuzz.hpp"
#include "nodeapp/flags.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = fuzz::SplitNul(fuzz::AsText(data, size));
  if (args.size() == 1 && args[0].empty()) args.clear();

  nodeapp::FlagSet flags("velkmask");
  int64_t port = 0, log_tail = 0;
  std::string data_dir, advertise, node_type, node_id, peer, hosts;
  bool insecure = true, print_identity = false, auto_reply = true, strict_layout = false;
  // The same names, kinds and defaults as the node registers.
  flags.Int("port", &port, 8444, "port to listen on");
  flags.String("data-dir", &data_dir, "", "data directory");
  flags.String("advertise", &advertise, "", "host:port peers should reply to");
  flags.String("node-type", &node_type, "", "module type");
  flags.String("node-id", &node_id, "", "node id");
  flags.String("peer", &peer, "", "default peer");
  flags.Int("log-tail", &log_tail, 500, "frames to replay");
  flags.Bool("insecure-peers", &insecure, true, "accept self-signed certificates");
  flags.String("hosts", &hosts, "", "extra certificate host names");
  flags.Bool("print-identity", &print_identity, false, "print the identity and exit");
  flags.Bool("auto-reply", &auto_reply, true, "answer requests automatically");
  flags.Bool("strict-layout", &strict_layout, false, "strict layout check");

  nodeapp::FlagSet::Parsed parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case nodeapp::FlagSet::Outcome::kError:
      FUZZ_CHECK(!parsed.complaint.empty());
      break;
    case nodeapp::FlagSet::Outcome::kOk:
      FUZZ_CHECK(parsed.rest.size() <= args.size());
      for (size_t i = 0; i < parsed.rest.size(); ++i) {
        FUZZ_CHECK(parsed.rest[i] == args[args.size() - parsed.rest.size() + i]);
      }
      break;
    case nodeapp::FlagSet::Outcome::kHelp:
      break;
  }
  FUZZ_CHECK(!flags.Usage().empty());
  return 0;
}
