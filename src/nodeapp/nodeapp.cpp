/*
 * Starts one node process from a Defaults record: parses the flags, settles the data directory
 * (moving an older flat layout into it when asked), loads or creates the identity, then opens the
 * frame log, peer directory, catalog and record store under the identity's directory and wires
 * them into the HTTPS service. The program's hooks run at fixed points: add_flags right after the
 * shell's flags are registered, and extend after the service configuration is filled but before
 * the service is built. Run then blocks on an io_context until the server reports its end or
 * SIGINT or SIGTERM arrives. Main turns a failing status into one standard-error line and exit
 * status 1.
 */
#include "nodeapp/nodeapp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "https/server.hpp"

namespace velk::nodeapp {

namespace fs = std::filesystem;

// Binds every shell flag to a field of o. For data-dir, node-type and peer, the defaults shown in
// the help text are worded from d, while the bound defaults stay empty so Run can tell an unset
// flag from a given one.
void RegisterFlags(FlagSet& flags, Options& o, const Defaults& d) {
  flags.Int("port", &o.port, d.port, "port to listen on");
  flags.String("data-dir", &o.data_dir, "",
               "directory for the key, certificate, frame log and peer list (default: " +
                   (d.data_subdir.empty() ? std::string("beside the binary") : d.data_subdir + "/ beside the binary") +
                   ")");
  flags.String("advertise", &o.advertise, "", "host:port peers should reply to (default: localhost:<port>)");
  flags.String("node-type", &o.node_type, "",
               "this node's VELK module type, three uppercase letters (default: " +
                   (d.node_type.empty() ? std::string("CSU") : d.node_type) + ", or the stored value)");
  flags.String("node-id", &o.node_id, "", "this node's VELK id (default: derived from the key, or the stored value)");
  flags.String("peer", &o.peer, "",
               "default peer host:port, prefilled in the browser (default: " +
                   (d.default_peer.empty() ? std::string("localhost:<port>, this node itself") : d.default_peer) +
                   ")");
  flags.Int("log-tail", &o.log_tail, 500, "number of frames to replay from the log at startup");
  flags.Bool("insecure-peers", &o.insecure_peers, true, "accept peers' self-signed certificates");
  flags.String("hosts", &o.hosts, "", "extra certificate host names or IPs, comma separated");
  flags.Bool("print-identity", &o.print_identity, false, "create or load the identity, print it and exit");
}

// Walks the text comma by comma, trimming each item. For example " a, ,b ," yields {"a", "b"}, and
// an empty text yields nothing. After the final item start becomes text.size() + 1, which ends the
// loop. substr with start equal to size() gives an empty item rather than throwing.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && is_blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// Builds the labels padded to twelve columns, then appends the public key PEM unchanged; the
// process tests match this layout exactly.
std::string FormatIdentity(const identity::Identity& id) {
  std::string out;
  out += "node        " + id.Label() + "\n";
  out += "alg         ES384\n";
  out += "kid         " + id.kid + "\n";
  out += "fingerprint " + id.fingerprint + "\n";
  out += "key         " + id.key_path + "\n";
  out += "cert        " + id.cert_path + " (valid to " + id.cert.not_after.FormatSeconds() + ")\n";
  out += "\n";
  out += id.public_key_pem;
  return out;
}

// Does nothing when target already exists or when base holds no velk-key.pem, so an already moved
// layout or a fresh install costs only one or two stat calls. Otherwise it creates target and
// renames each listed entry that exists into it; lstat makes a symbolic link count, and rename
// moves the link itself. A rename failure returns at once, leaving the entries moved so far inside
// target.
base::Result<std::vector<std::string>> AdoptFlatFiles(const std::string& base, const std::string& target) {
  std::vector<std::string> moved;
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) return moved;
  // Any stat failure other than a missing target is reported, rather than being taken as a reason
  // to create the directory.
  if (errno != ENOENT) return base::Fail(base::PathError("stat", target, std::error_code(errno, std::generic_category())));
  if (::lstat((fs::path(base) / "velk-key.pem").c_str(), &st) != 0) return moved;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return base::Fail(base::PathError("mkdir", target, ec));
  fs::permissions(target, fs::perms(0755), ec);
  for (const char* name : {"velk-key.pem", "velk-cert.pem", "velk-node.json", "velk-frames.jsonl", "velk-peers.json",
                           "records"}) {
    fs::path from = fs::path(base) / name;
    if (::lstat(from.c_str(), &st) != 0) continue;
    fs::path to = fs::path(target) / name;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      base::Error cause = base::Error(fmt::format("rename {} {}: {}", from.string(), to.string(),
                                                  base::FromErrorCode(std::error_code(errno, std::generic_category())).Text()));
      return base::Fail(base::Wrapf(cause, "moving {} into {}", name, target));
    }
    moved.emplace_back(name);
  }
  return moved;
}

base::Status Run(const std::vector<std::string>& args, const Defaults& defaults) {
  // A write beyond the file size limit (RLIMIT_FSIZE) fails with EFBIG and reaches its caller as
  // an error; by default SIGXFSZ would end the whole node instead.
  std::signal(SIGXFSZ, SIG_IGN);

  // 1. The command line.
  FlagSet flags(defaults.program);
  Options o;
  RegisterFlags(flags, o, defaults);
  if (defaults.add_flags) defaults.add_flags(flags);
  flags.ParseOrExit(args);

  // 2. The port.
  if (o.port < 1 || o.port > 65535) return base::Fail(base::Errorf("--port {} is not a valid port", o.port));

  // 3. The logger.
  base::Logger logger;

  // 4. The data directory.
  std::string data_dir = o.data_dir;
  // An explicit --data-dir is used as given and never triggers adoption. With neither the flag nor
  // data_subdir, data_dir stays empty and the folder is left to identity::LoadOrCreate.
  if (data_dir.empty() && !defaults.data_subdir.empty()) {
    std::string beside = identity::DefaultDir();
    data_dir = (fs::path(beside) / defaults.data_subdir).string();
    if (defaults.adopt_flat_files) {
      // Adoption runs before the identity is loaded, so a key moved here is found instead of a new
      // one being created.
      auto moved = AdoptFlatFiles(beside, data_dir);
      if (!moved) return base::Fail(moved.error());
      for (const auto& name : *moved) logger.Logf("moved {} into {}", name, data_dir);
    }
  }

  // 5.-6. The identity.
  identity::Options io;
  io.dir = data_dir;
  io.node_type = o.node_type;
  io.node_id = o.node_id;
  io.hosts = SplitList(o.hosts);
  io.default_node_type = defaults.node_type;
  // Failures here, such as a malformed --node-type, end start-up with status 1 before any store is
  // opened.
  auto id = identity::LoadOrCreate(io);
  if (!id) return base::Fail(id.error());
  for (const auto& path : id->created) logger.Logf("created {}", path);
  for (const auto& w : id->warnings) logger.Logf("warning: {}", w);

  // 7. print-identity ends here.
  if (o.print_identity) {
    std::cout << FormatIdentity(*id) << std::flush;
    return {};
  }

  // 8.-9. The advertised address and the default peer.
  std::string port_text = std::to_string(o.port);
  std::string advertise = peers::NormalizeAddress(o.advertise.empty() ? "localhost:" + port_text : o.advertise);
  // The default peer falls back from --peer to the program's default, then to this node's own
  // address.
  std::string default_peer = peers::NormalizeAddress(!o.peer.empty()                ? o.peer
                                                     : !defaults.default_peer.empty() ? defaults.default_peer
                                                                                      : "localhost:" + port_text);

  // 10. The frame store; closed on every way out from here on.
  auto frames = frames::Store::Open((fs::path(id->dir) / frames::kLogFileName).string(), static_cast<int>(o.log_tail));
  if (!frames) return base::Fail(frames.error());
  // Declared right after the store opens so that every later early return, and the normal one,
  // closes the frame store. The Close status is dropped because a destructor cannot report it.
  struct CloseFrames {
    frames::Store& store;
    ~CloseFrames() { (void)store.Close(); }
  } close_frames{**frames};
  for (const auto& w : (*frames)->Warnings()) logger.Logf("warning: {}", w);

  // 11. The peer directory.
  auto peer_store = peers::Store::Open((fs::path(id->dir) / "velk-peers.json").string());
  if (!peer_store) return base::Fail(peer_store.error());
  for (const auto& w : (*peer_store)->Warnings()) logger.Logf("warning: {}", w);

  // 12. The catalog.
  auto catalog = catalog::Catalog::Load();
  if (!catalog) return base::Fail(catalog.error());

  // 13. The record store, seeded from a copy of the examples.
  auto records = records::Store::Open((fs::path(id->dir) / records::kDirName).string(), catalog->Examples());
  if (!records) return base::Fail(records.error());
  for (const auto& w : (*records)->Warnings()) logger.Logf("warning: {}", w);

  // 14. The outbound client.
  client::Options co;
  co.insecure = o.insecure_peers;
  co.advertise = advertise;
  co.node_label = id->Label();
  auto client = client::Client::New(co);
  if (!client) return base::Fail(client.error());

  // 15. The service configuration.
  httpapi::Config cfg;
  // cfg holds raw pointers to locals of Run, so the service built from it must not outlive this
  // function's frame.
  cfg.identity = &*id;
  cfg.catalog = &*catalog;
  cfg.frames = frames->get();
  cfg.peers = peer_store->get();
  cfg.records = records->get();
  cfg.client = client->get();
  cfg.advertise = advertise;
  cfg.default_peer = default_peer;
  cfg.default_port = static_cast<int>(o.port);
  cfg.logger = &logger;
  cfg.started = base::Time::Now();

  // 16. The program's extension.
  Env env{&*id, &*catalog, frames->get(), peer_store->get(), records->get(), &logger, &cfg};
  std::vector<std::string> extra_lines;
  if (defaults.extend) {
    auto lines = defaults.extend(env);
    if (!lines) return base::Fail(lines.error());
    extra_lines = std::move(*lines);
  }

  // 17. The service.
  auto service = httpapi::Service::New(cfg);
  if (!service) return base::Fail(service.error());
  // Closing the client ends the deliveries still under way; their completions use the service,
  // so this runs before the service goes (locals end in reverse order).
  struct CloseClient {
    client::Client& c;
    ~CloseClient() { c.Close(); }
  } close_client{**client};
  std::shared_ptr<https::Handler> handler = (*service)->Handler();

  // 18.-19. Listen.
  https::Options so;
  // The range check at the top keeps the port within uint16_t.
  so.port = static_cast<uint16_t>(o.port);
  so.cert_pem = id->tls.cert_pem;
  so.key_pem = id->tls.key_pem;
  so.logger = &logger;
  // A bind failure, such as a port already in use, returns here, so the banner is never logged.
  auto server = https::Server::Listen(so, handler);
  if (!server) return base::Fail(server.error());

  // 20. The banner.
  logger.Logf("{} {}", defaults.title, id->Label());
  logger.Logf("  listening   https://localhost:{}/", o.port);
  logger.Logf("  advertising {}", advertise);
  logger.Logf("  signing     ES384, kid {}", id->ShortKid());
  logger.Logf("  identity    {}", id->dir);
  logger.Logf("  frames      {} replayed from {}", (*frames)->Len(), frames::kLogFileName);
  logger.Logf("  schemas     {} endpoints", catalog->Endpoints().size());
  logger.Logf("  records     {} in {}", (*records)->Count(), (*records)->Dir());
  logger.Logf("  target      {}", default_peer);
  for (const auto& line : extra_lines) logger.Logf("  {}", line);
  // The tests wait for this last banner line as the sign that the node is serving.
  logger.Log("The certificate is self-signed, so the browser will warn once.");

  // 21.-23. Serve until the server fails or a signal arrives.
  boost::asio::io_context main_loop;
  // While it exists, the signal_set takes over SIGINT and SIGTERM, so either signal wakes
  // main_loop instead of ending the process.
  boost::asio::signal_set signals(main_loop, SIGINT, SIGTERM);
  std::optional<base::Status> served;
  int signal_number = 0;
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    // Only a real delivery records the signal number; the loop stops either way.
    if (!ec) signal_number = signo;
    main_loop.stop();
  });
  (*server)->Start([&](base::Status end) {
    boost::asio::post(main_loop, [&, end] {
      served = end;
      main_loop.stop();
    });
  });
  main_loop.run();
  // A server that ended on its own gets no grace period, and its status becomes Run's result. A
  // signal instead leads to a shutdown of up to five seconds; its failure is only logged and Run
  // returns success.
  if (served) {
    (void)(*server)->Shutdown(std::chrono::seconds(0));
    return *served;
  }
  logger.Logf("{} received, shutting down", signal_number == SIGINT ? "interrupt" : "terminated");
  if (auto st = (*server)->Shutdown(std::chrono::seconds(5)); !st) logger.Logf("shutdown: {}", st.error().Text());
  return {};
}

int Main(const Defaults& defaults, int argc, char** argv) {
  // Drops argv[0] when present; an argc of 0 gives an empty argument list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto st = Run(args, defaults);
  if (!st) {
    std::string line = defaults.program + ": " + st.error().Text() + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  }
  return 0;
}

}  // namespace velk::nodeapp
