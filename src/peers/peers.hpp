// The peer directory: the other nodes this node knows, each with a name, a host:port address,
// optionally its public key, its node label and when it was last heard from. It lives in one JSON
// file ("velk-peers.json" in the data directory), rewritten after every change.
//
//   auto dir = peers::Store::Open(data_dir + "/velk-peers.json");
//   if (!dir) return dir.error();                          // "peers: read <path>: <reason>"
//   for (const auto& w : (*dir)->Warnings()) logger.Logf("warning: {}", w);
//   if (auto key = (*dir)->KeyFor(sender)) st = token.Verify(*key);
//   (*dir)->Remember(sender, "LDU / P:X");                // adds or refreshes the peer
//
// The file: one object with the single member "peers", an array of peer objects sorted by name
// in ascending byte order, indented by two blanks per level, followed by a line feed, mode 0644.
// It is replaced atomically (a temporary file in the same directory renamed over it), so a crash
// or a full disk during a write leaves the previous file whole.
//
// Addresses are compared in the normal form of NormalizeAddress everywhere in the program.
//
// Thread safety: safe for concurrent use; the store guards itself with one reader-writer lock
// (mu_). List, Get, ByAddress, KeyFor and NameFor take it shared; Save, Delete and Remember take
// it exclusively and keep it while they rewrite the file, so two rewrites never overlap.
// Lookups return copies.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/file.hpp"
#include "base/time.hpp"
#include "jws/jws.hpp"

namespace velk::peers {

// The peer file's name inside the data directory.
inline constexpr std::string_view kFileName = "velk-peers.json";

// One known node. JSON members, in this order: "name", "address", "public_key_pem" (omitted when
// empty), "node_id" (omitted when empty), "kid" (omitted when empty), "last_seen" (always; the
// zero time "0001-01-01T00:00:00Z" for a peer never seen).
struct Peer {
  std::string name;            // the directory's key; unique
  std::string address;         // in normal form
  std::string public_key_pem;  // ECDSA P-384 public key, PEM; may be empty
  std::string node_id;         // the peer's label (node type, " / ", node id) as last learned
  std::string kid;             // key id of the public key (jws::Kid)
  base::Time last_seen;        // last readable frame from, or delivery to, this address
  jws::PublicKey key;          // present exactly when public_key_pem parses; not written

  bool HasKey() const { return !key.Empty(); }
};

// The normal form of a peer address:
//   1. white space trimmed at both ends (an empty result stays empty);
//   2. a leading "https://", then a leading "http://", removed (matched in lower case only);
//   3. one trailing "/" removed;
//   4. the text cut at the first "/", "?" or "#";
//   5. split into host and port at the last colon (a bracketed IPv6 host allowed): the host in
//      lower case, bracketed when it contains a colon, then ":" and the port unchanged. When the
//      text does not split (no port, or several colons outside brackets), the whole text in
//      lower case.
// No port is added. Examples: " https://10.0.0.7:8443/velk?x=1 " -> "10.0.0.7:8443",
// "[FE80::1]:8443/" -> "[fe80::1]:8443", "NODE-A" -> "node-a", "::1" -> "::1".
std::string NormalizeAddress(std::string_view text);

class Store {
 public:
  // The current time in the local zone; replaced by tests.
  using Clock = std::function<base::Time()>;

  // Reads the directory from the file at `path`. A missing file is an empty directory.
  // Damaged content never fails Open; it becomes Warnings():
  //   "<file name> is not valid JSON (<reason>); starting with no known peers" (the directory
  //       starts empty; the file stays until the next write replaces it);
  //   "public key of peer <%q name> is unusable (<reason>); it will show as having no key"
  //       (the entry loads without key and loses its PEM text at the next write).
  // Entries whose name or normalised address is empty are dropped; a later entry with the same
  // name replaces an earlier one; a missing kid is computed from the key.
  // Error: "peers: read <path>: <reason>" when the file exists but cannot be read.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(std::string path, Clock now = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // All peers: the latest last_seen first; equal times (never seen included) by name in
  // ascending byte order.
  std::vector<Peer> List() const;

  // The peer of exactly this name; std::nullopt when none.
  std::optional<Peer> Get(std::string_view name) const;

  // The peer for an address (put into normal form; an empty form finds nothing): among the peers
  // with that address, in List order, the first that has a key, else the first one.
  std::optional<Peer> ByAddress(std::string_view address) const;
  // The key of ByAddress's peer; std::nullopt when there is no such peer or it has no key.
  std::optional<jws::PublicKey> KeyFor(std::string_view address) const;
  // The name of ByAddress's peer; empty when there is none.
  std::string NameFor(std::string_view address) const;

  // Stores `peer` under its name (trimmed), with its address in normal form and its PEM text
  // trimmed, parsed and its kid computed (an empty PEM text: no key, no kid). Its node_id is taken
  // as given. When `previous_name` is given, differs and names an existing peer, that entry is
  // removed (a rename) and, if `peer` has no last_seen, it takes the removed entry's. An existing
  // entry of the new name is replaced; if `peer` still has no last_seen, it takes that entry's.
  // Then the file is rewritten. Returns the stored peer.
  // Errors, changing nothing: "peers: a peer needs a name", "peers: a peer needs a host:port
  // address", "peers: public key of <%q name>: <parser error>".
  // Error after the change was made in memory (it stays): "peers: write <path>: <reason>".
  [[nodiscard]] base::Result<Peer> Save(std::string_view previous_name, Peer peer);

  // Removes the peer of exactly this name and rewrites the file. Returns whether it existed; an
  // unknown name returns false and leaves the file alone. Error (the peer is gone from memory
  // all the same): "peers: write <path>: <reason>".
  [[nodiscard]] base::Result<bool> Delete(std::string_view name);

  // Records that this node heard from or delivered to `address` (put into normal form; an empty
  // form does nothing). A known address gets last_seen = now and, when it had none, node_id =
  // `label` (of several peers with the address, only ByAddress's peer is updated). An unknown
  // address becomes a new peer without key, named after `label`, or after the address when the
  // label is empty, made unique with " (2)", " (3)", ... The file is rewritten; its errors are
  // dropped (memory keeps the change). A change of last_seen alone is written at most once per
  // kRefreshInterval: this runs for every frame, and rewriting the whole file each time cost more
  // than the frame's own work. A refresh held back is written by the next write of the file, by
  // Flush, or when the store is destroyed.
  void Remember(std::string_view address, std::string_view label);

  // Writes a refresh Remember held back, if any. Error: "peers: write <path>: <reason>".
  [[nodiscard]] base::Status Flush();
  // Flushes (errors dropped).
  ~Store();

  static constexpr std::chrono::milliseconds kRefreshInterval{1000};

  const std::string& Path() const { return path_; }
  // Problems Open met; constant after Open.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  Store(std::string path, Clock now) : now_(std::move(now)), path_(std::move(path)) {}

  // ByAddress's choice among the stored peers for a normalised, non-empty address; nullptr
  // when none has it.
  const Peer* pickLocked(std::string_view address) const;
  std::string uniqueNameLocked(const std::string& name) const;
  // Writes all peers to the file, replacing it atomically, and notes that nothing is held back.
  base::Status persistLocked(base::Durability durability = base::Durability::kSync);

  // Constant after Open.
  const Clock now_;
  const std::string path_;
  std::vector<std::string> warnings_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Invariant: every key equals its peer's name, and every address is in normal
  // form and not empty.
  std::map<std::string, Peer, std::less<>> peers_;
  bool held_back_ = false;                           // memory has a refresh the file lacks
  std::chrono::steady_clock::time_point written_{};  // the last write of the file
};

}  // namespace velk::peers
