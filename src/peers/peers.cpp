/*
 * Keeps the node's directory of known peers in memory, keyed by name, and mirrors it to a JSON
 * file that Open reads once and each change rewrites whole. Addresses are compared only after
 * NormalizeAddress, so lookups by address, Save and Remember agree on one spelling. Readers take
 * the shared lock and return copies, while Save, Delete, Remember and Flush take the exclusive
 * lock and write through persistLocked. Remember may hold a write back within the refresh
 * interval, leaving it to the next write, Flush or the destructor.
 */
#include "peers/peers.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"

namespace velk::peers {

namespace {

// Splits "host:port" or "[host]:port" at the last colon, as addresses with ports are split
// everywhere: false when there is no port or the text has more colons than a bracketed host
// allows.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  // For example "[::1]:8443" gives host "::1" and port "8443", while "a:b:c" fails because the
  // unbracketed host would hold a colon. A text ending in a colon gives an empty port.
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0;
  size_t k = 0;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 != i) return false;  // "[h]" without port, "[h]x:p", "[h]:p:q"
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return false;
  }
  // A bracket is allowed only as the one pair that opens the host. A '[' after the first
  // character, or a ']' after the closing one, fails; "a[b]:1" is one example.
  if (text.substr(j).find('[') != std::string_view::npos) return false;
  if (text.substr(k).find(']') != std::string_view::npos) return false;
  port = text.substr(i + 1);
  return true;
}

// List's order: the latest last_seen first, then by name.
bool listOrder(const Peer& a, const Peer& b) {
  if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
  // Names break ties between equal last_seen times, so the order is the same on every call.
  return a.name < b.name;
}

// Reads one text member; null and absent leave the field empty.
base::Status readText(const boost::json::object& obj, std::string_view name, std::string& field) {
  const boost::json::value* v = base::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return {};
  // A wrong type is an error, so a damaged file is reported instead of being read as blank fields.
  if (!v->is_string()) {
    return base::Fail(base::Errorf("member {} is {}, expected string", base::Quote(name), base::JsonTypeName(*v)));
  }
  field.assign(v->get_string().data(), v->get_string().size());
  return {};
}

// The peer file's entries in file order; the error text follows "is not valid JSON (".
base::Result<std::vector<Peer>> readPeerFile(std::string_view text) {
  // A null document, or a null or absent "peers" member, reads as an empty directory. Null array
  // entries are skipped. Any other wrong type fails the whole file and names the entry as
  // peers[i].
  base::Result<boost::json::value> doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  std::vector<Peer> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("cannot read {} into the peer file object", base::JsonTypeName(*doc)));
  }
  const boost::json::value* list = base::FindMember(doc->get_object(), "peers");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) {
    return base::Fail(base::Errorf("member \"peers\" is {}, expected array", base::JsonTypeName(*list)));
  }
  size_t index = 0;
  for (const boost::json::value& item : list->get_array()) {
    std::string where = fmt::format("peers[{}]", index++);
    if (item.is_null()) continue;
    if (!item.is_object()) {
      return base::Fail(base::Errorf("{} is {}, expected object", where, base::JsonTypeName(item)));
    }
    const boost::json::object& obj = item.get_object();
    Peer p;
    for (auto [name, field] : {std::pair{"name", &p.name}, std::pair{"address", &p.address},
                               std::pair{"public_key_pem", &p.public_key_pem}, std::pair{"node_id", &p.node_id},
                               std::pair{"kid", &p.kid}}) {
      if (auto st = readText(obj, name, *field); !st) return base::Fail(base::Wrap(where, st.error()));
    }
    std::string seen;
    if (auto st = readText(obj, "last_seen", seen); !st) return base::Fail(base::Wrap(where, st.error()));
    // last_seen is type-checked by readText first, then parsed as RFC 3339 only when present and
    // not null; otherwise Peer's default time stays.
    if (const boost::json::value* v = base::FindMember(obj, "last_seen"); v != nullptr && !v->is_null()) {
      base::Result<base::Time> t = base::Time::ParseRfc3339(seen);
      if (!t) return base::Fail(base::Wrapf(t.error(), "{}: member \"last_seen\"", where));
      p.last_seen = *t;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string fileText(const std::map<std::string, Peer, std::less<>>& peers) {
  base::JsonWriter w;
  w.BeginObject().Key("peers").BeginArray();
  // The map's order is the names' ascending byte order.
  for (const auto& [name, p] : peers) {
    // name, address and last_seen are always written. The key, node id and kid are written only
    // when non-empty, matching the reading rule that an absent member reads as empty.
    w.BeginObject().Key("name").String(p.name).Key("address").String(p.address);
    if (!p.public_key_pem.empty()) w.Key("public_key_pem").String(p.public_key_pem);
    if (!p.node_id.empty()) w.Key("node_id").String(p.node_id);
    if (!p.kid.empty()) w.Key("kid").String(p.kid);
    w.Key("last_seen").String(p.last_seen.Format()).EndObject();
  }
  w.EndArray().EndObject();
  return base::IndentJson(w.View()) + "\n";
}

}  // namespace

std::string NormalizeAddress(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return {};
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.ends_with('/')) s.remove_suffix(1);
  if (size_t cut = s.find_first_of("/?#"); cut != std::string_view::npos) s = s.substr(0, cut);
  std::string_view host;
  std::string_view port;
  if (!splitHostPort(s, host, port)) return base::AsciiLower(s);
  std::string h = base::AsciiLower(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

// A missing file gives an empty store with no warning; any other read error fails. A file that
// cannot be read as a peer file starts the store empty with one warning instead of failing.
// Entries left with an empty name or address are dropped, and a later entry replaces an earlier
// one of the same name. An unparsable key is cleared with a warning, so the peer stays but shows
// no key.
base::Result<std::unique_ptr<Store>> Store::Open(std::string path, Clock now) {
  if (!now) now = [] { return base::Time::Now(); };
  std::unique_ptr<Store> store(new Store(std::move(path), std::move(now)));
  base::Result<std::string> text = base::ReadFile(store->path_);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return store;
    return base::Fail(base::Wrapf(text.error(), "peers: read {}", store->path_));
  }
  base::Result<std::vector<Peer>> entries = readPeerFile(*text);
  if (!entries) {
    store->warnings_.push_back(fmt::format("{} is not valid JSON ({}); starting with no known peers",
                                           std::filesystem::path(store->path_).filename().string(),
                                           entries.error().Text()));
    return store;
  }
  for (Peer& p : *entries) {
    p.address = NormalizeAddress(p.address);
    if (p.name.empty() || p.address.empty()) continue;
    if (!p.public_key_pem.empty()) {
      base::Result<jws::PublicKey> key = jws::ParsePublicKeyPEM(p.public_key_pem);
      if (!key) {
        store->warnings_.push_back(fmt::format("public key of peer {} is unusable ({}); it will show as having no key",
                                               base::Quote(p.name), key.error().Text()));
        p.public_key_pem.clear();
      } else {
        p.key = *key;
        // A kid stored in the file is kept as is. One is derived only when the file has none, and
        // a failure to derive leaves it empty.
        if (p.kid.empty()) {
          if (base::Result<std::string> kid = jws::Kid(p.key); kid) p.kid = *kid;
        }
      }
    }
    std::string name = p.name;
    store->peers_.insert_or_assign(std::move(name), std::move(p));
  }
  return store;
}

// Copies the peers under the shared lock and sorts after releasing it, so callers get a snapshot
// and the sort never blocks writers.
std::vector<Peer> Store::List() const {
  std::vector<Peer> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(peers_.size());
    for (const auto& [name, p] : peers_) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), listOrder);
  return out;
}

std::optional<Peer> Store::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = peers_.find(name);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

// Several names may share one address. Among peers with exactly this normalized address, one with
// a key beats any without, and within each group the first in List order wins. The caller holds
// mu_ in either mode and passes an already normalized address.
const Peer* Store::pickLocked(std::string_view address) const {
  const Peer* first = nullptr;
  const Peer* keyed = nullptr;
  for (const auto& [name, p] : peers_) {
    if (p.address != address) continue;
    if (first == nullptr || listOrder(p, *first)) first = &p;
    if (p.HasKey() && (keyed == nullptr || listOrder(p, *keyed))) keyed = &p;
  }
  return keyed != nullptr ? keyed : first;
}

std::optional<Peer> Store::ByAddress(std::string_view address) const {
  std::string norm = NormalizeAddress(address);
  if (norm.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  const Peer* p = pickLocked(norm);
  if (p == nullptr) return std::nullopt;
  // Returns a copy, so the result stays valid after the lock is released.
  return *p;
}

std::optional<jws::PublicKey> Store::KeyFor(std::string_view address) const {
  std::optional<Peer> p = ByAddress(address);
  // Because it goes through ByAddress, a key is found whenever any peer at that address has one.
  if (!p || !p->HasKey()) return std::nullopt;
  return p->key;
}

std::string Store::NameFor(std::string_view address) const {
  std::optional<Peer> p = ByAddress(address);
  return p ? p->name : std::string();
}

// The stored key and kid always come from public_key_pem. Any kid the caller passed is dropped,
// and a key that does not parse rejects the save with nothing changed. A rename removes the old
// entry, and a peer already under the new name is overwritten. A zero last_seen inherits the
// replaced entry's time. If the write fails, the change stays in memory and the error is returned.
base::Result<Peer> Store::Save(std::string_view previous_name, Peer peer) {
  peer.name = std::string(base::TrimSpace(peer.name));
  peer.address = NormalizeAddress(peer.address);
  if (peer.name.empty()) return base::Fail(base::Error("peers: a peer needs a name"));
  if (peer.address.empty()) return base::Fail(base::Error("peers: a peer needs a host:port address"));
  peer.public_key_pem = std::string(base::TrimSpace(peer.public_key_pem));
  peer.key = {};
  peer.kid.clear();
  if (!peer.public_key_pem.empty()) {
    base::Result<jws::PublicKey> key = jws::ParsePublicKeyPEM(peer.public_key_pem);
    if (!key) return base::Fail(base::Wrapf(key.error(), "peers: public key of {}", base::Quote(peer.name)));
    base::Result<std::string> kid = jws::Kid(*key);
    if (!kid) return base::Fail(base::Wrapf(kid.error(), "peers: public key of {}", base::Quote(peer.name)));
    peer.key = *key;
    peer.kid = *kid;
  }

  std::unique_lock lock(mu_);
  if (!previous_name.empty() && previous_name != peer.name) {
    if (auto old = peers_.find(previous_name); old != peers_.end()) {
      if (peer.last_seen.IsZero()) peer.last_seen = old->second.last_seen;
      peers_.erase(old);
    }
  }
  if (auto same = peers_.find(peer.name); same != peers_.end() && peer.last_seen.IsZero()) {
    peer.last_seen = same->second.last_seen;
  }
  peers_.insert_or_assign(peer.name, peer);
  if (auto st = persistLocked(); !st) return base::Fail(st.error());
  return peer;
}

base::Result<bool> Store::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = peers_.find(name);
  // An unknown name returns false without touching the file.
  if (it == peers_.end()) return false;
  peers_.erase(it);
  if (auto st = persistLocked(); !st) return base::Fail(st.error());
  return true;
}

// A known address gets its last_seen updated in memory. The file is rewritten at once when label
// fills an empty node id, or when the last write is older than kRefreshInterval; otherwise
// held_back_ marks the change for later. An unknown address becomes a new peer, named after the
// label (or the address when the label is empty) and made unique.
void Store::Remember(std::string_view address, std::string_view label) {
  std::string norm = NormalizeAddress(address);
  if (norm.empty()) return;
  base::Time now = now_();
  std::unique_lock lock(mu_);
  if (const Peer* found = pickLocked(norm); found != nullptr) {
    // pickLocked returns a const pointer into peers_, so the name is looked up again to reach the
    // mutable entry.
    Peer& p = peers_.find(found->name)->second;
    p.last_seen = now;
    if (p.node_id.empty() && !label.empty()) {
      p.node_id = std::string(label);
    } else if (std::chrono::steady_clock::now() - written_ < kRefreshInterval) {
      held_back_ = true;
      return;
    }
  } else {
    Peer p;
    p.name = uniqueNameLocked(label.empty() ? norm : std::string(label));
    p.address = norm;
    p.node_id = std::string(label);
    p.last_seen = now;
    std::string name = p.name;
    peers_.emplace(std::move(name), std::move(p));
  }
  // A failed write loses nothing that matters: memory holds the change and the next write of
  // the directory carries it. This runs for every inbound frame, so the rewrite does not wait
  // for the disk: a power loss may cost a last-seen time, never the file.
  (void)persistLocked(base::Durability::kNoSync);
}

// For example, with "node" and "node (2)" taken, "node" becomes "node (3)".
std::string Store::uniqueNameLocked(const std::string& name) const {
  if (!peers_.contains(name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({})", name, n);
    if (!peers_.contains(candidate)) return candidate;
  }
}

base::Status Store::Flush() {
  std::unique_lock lock(mu_);
  // Writes only when a change was held back or the last write failed.
  if (!held_back_) return {};
  return persistLocked(base::Durability::kNoSync);
}

// Writes any held-back change on destruction and drops a failure.
Store::~Store() { (void)Flush(); }

base::Status Store::persistLocked(base::Durability durability) {
  // The refresh timer restarts on every attempt, whether or not the write succeeds.
  written_ = std::chrono::steady_clock::now();
  // Replacing the file atomically keeps the previous directory whole if the process dies or the
  // disk fills up during the write; a partial file would read as invalid JSON at the next start
  // and lose every stored key.
  base::Status st = base::WriteFileAtomic(path_, fileText(peers_),
                                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                              std::filesystem::perms::group_read |
                                              std::filesystem::perms::others_read,
                                          durability);
  held_back_ = !st;  // a failed write is tried again by the next one, or by Flush
  if (!st) return base::Fail(base::Wrapf(st.error(), "peers: write {}", path_));
  return {};
}

}  // namespace velk::peers
