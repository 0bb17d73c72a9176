#include "frames/store.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/core.h>

#include "base/file.hpp"
#include "base/format.hpp"
#include "frames/frame_detail.hpp"
#include "frames/message.hpp"

namespace velk::frames {

// ---------------------------------------------------------------------------------------------
// Subscriptions

namespace detail {

struct EventQueue {
  std::mutex mu;  // guards events and ended
  std::deque<Event> events;  // at most kEventQueueSize
  bool ended = false;

  // Held while notify runs, so that Cancel can wait for a running call to finish.
  // Lock order: notify_mu before mu (notify may call TryPop); never taken with the hub's mu.
  std::mutex notify_mu;  // guards notify
  std::function<void()> notify;

  void Notify() {
    std::lock_guard lock(notify_mu);
    if (notify) notify();
  }
};

struct Hub {
  std::mutex mu;  // guards subs and closed. Lock order: Hub::mu before EventQueue::mu.
  std::vector<std::shared_ptr<EventQueue>> subs;
  bool closed = false;
};

}  // namespace detail

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Cancel();
    hub_ = std::move(other.hub_);
    queue_ = std::move(other.queue_);
  }
  return *this;
}

Subscription::~Subscription() { Cancel(); }

std::optional<Event> Subscription::TryPop() {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mu);
  if (queue_->events.empty()) return std::nullopt;
  Event e = std::move(queue_->events.front());
  queue_->events.pop_front();
  return e;
}

std::vector<Event> Subscription::Drain() {
  std::vector<Event> out;
  if (!queue_) return out;
  std::lock_guard lock(queue_->mu);
  out.reserve(queue_->events.size());
  for (auto& e : queue_->events) out.push_back(std::move(e));
  queue_->events.clear();
  return out;
}

bool Subscription::Ended() const {
  if (!queue_) return true;
  std::lock_guard lock(queue_->mu);
  return queue_->ended && queue_->events.empty();
}

void Subscription::Cancel() {
  if (!queue_) return;
  {
    std::lock_guard lock(hub_->mu);
    auto it = std::find(hub_->subs.begin(), hub_->subs.end(), queue_);
    if (it != hub_->subs.end()) {
      hub_->subs.erase(it);
      std::lock_guard qlock(queue_->mu);
      queue_->ended = true;
    }
  }
  // Waits for a notify call in progress; none follows.
  std::function<void()> notify;
  {
    std::lock_guard lock(queue_->notify_mu);
    notify.swap(queue_->notify);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON forms

void WriteJson(base::JsonWriter& w, const Event& event) {
  w.BeginObject().Key("type").String(event.type).Key("frame");
  WriteJson(w, event.frame);
  w.EndObject();
}

std::string ToJson(const Event& event) {
  base::JsonWriter w;
  WriteJson(w, event);
  return w.Take();
}

void WriteJson(base::JsonWriter& w, const PeerStat& stat) {
  w.BeginObject().Key("address").String(stat.address);
  if (!stat.name.empty()) w.Key("name").String(stat.name);
  if (!stat.node_id.empty()) w.Key("node_id").String(stat.node_id);
  w.Key("count").Int(stat.count);
  w.Key("unread").Int(stat.unread);
  w.Key("last").String(stat.last.Format());
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Reading the log's tail

namespace {

// Splits a file into lines, reading forward through one reused buffer that is small enough to
// stay in the processor's cache while its lines are handled. A line cut by the end of the buffer
// is moved to its front; the buffer grows while a single line needs it (up to kMaxLogLine).
class LineReader {
 public:
  // Reads from `start`, which must be the file's current offset, at most `limit` bytes.
  LineReader(ReadFile& file, uint64_t start, uint64_t limit)
      : file_(file), start_(start), limit_(limit), end_(start) {}

  // Calls on_line(line, offset) for each line that is not empty once white space is trimmed
  // from both ends; `offset` is where the untrimmed line starts in the file. Returns why reading
  // stopped before the end: "line too long" for a line of kMaxLogLine bytes or more, or the read
  // error's text.
  template <class OnLine>
  std::optional<std::string> Run(OnLine&& on_line) {
    constexpr size_t kBlock = 256 << 10;
    size_t capacity = kBlock;
    auto buf = std::make_unique_for_overwrite<char[]>(capacity);
    size_t have = 0;            // bytes in buf
    uint64_t buf_at = start_;   // file offset of buf[0]
    uint64_t remaining = limit_;
    for (;;) {
      if (have == capacity) {  // one line fills the buffer
        size_t grown = capacity * 2;
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(bigger.get(), buf.get(), have);
        buf = std::move(bigger);
        capacity = grown;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - have, remaining));
      size_t got = 0;
      if (want > 0) {
        auto n = file_.Read(buf.get() + have, want);
        if (!n) return n.error().Text();
        got = *n;
      }
      const char* line = buf.get();
      const char* p = buf.get() + have;
      have += got;
      remaining -= got;
      const char* end = buf.get() + have;
      while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
        size_t length = static_cast<size_t>(nl - line);
        if (length >= kMaxLogLine) return "line too long";
        std::string_view text = base::TrimSpace(std::string_view(line, length));
        if (!text.empty()) on_line(text, buf_at + static_cast<uint64_t>(line - buf.get()));
        line = nl + 1;
        p = line;
        end_ = buf_at + static_cast<uint64_t>(line - buf.get());
      }
      size_t partial = static_cast<size_t>(end - line);
      if (partial >= kMaxLogLine) return "line too long";
      if (got == 0) {  // the end of the file, or of the limit
        std::string_view text = base::TrimSpace(std::string_view(line, partial));
        if (!text.empty()) on_line(text, buf_at + static_cast<uint64_t>(line - buf.get()));
        end_ = buf_at + have;
        return std::nullopt;
      }
      buf_at += static_cast<uint64_t>(line - buf.get());
      std::memmove(buf.get(), line, partial);
      have = partial;
    }
  }

  // The offset just past the last whole line read (its line feed included), or the end.
  uint64_t End() const { return end_; }

 private:
  ReadFile& file_;
  uint64_t start_;
  uint64_t limit_;
  uint64_t end_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Indexes

namespace detail {

namespace {
size_t TableSize(size_t n) {
  size_t size = 16;
  while (size < 2 * n) size *= 2;
  return size;
}
}  // namespace

void IdIndex::Reserve(size_t n) {
  if (TableSize(n) > slots_.size()) Grow(TableSize(n));
}

void IdIndex::Grow(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void IdIndex::Put(uint64_t hash, Frame* frame) {
  if (2 * (used_ + 1) > slots_.size()) Grow(TableSize(used_ + 1));
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.hash == 0) {
      s = Slot{hash, frame};
      ++used_;
      return;
    }
    if (s.hash == hash && s.frame->id == frame->id) {
      s.frame = frame;
      return;
    }
  }
}

Frame* IdIndex::Find(uint64_t hash, std::string_view id) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return nullptr;
    if (s.hash == hash && s.frame->id == id) return s.frame;
  }
}

void PendingIndex::Reserve(size_t n) {
  buckets_.reserve(n);
  if (TableSize(n) > slots_.size()) Grow(TableSize(n));
}

void PendingIndex::Grow(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

Bucket* PendingIndex::Find(uint64_t hash, std::string_view key) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.hash == 0) return nullptr;
    if (s.hash == hash && buckets_[s.bucket].key == key) return &buckets_[s.bucket];
  }
}

Bucket& PendingIndex::Get(uint64_t hash, std::string_view key) {
  if (Bucket* b = Find(hash, key)) return *b;
  if (2 * (buckets_.size() + 1) > slots_.size()) Grow(TableSize(buckets_.size() + 1));
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].hash != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, static_cast<uint32_t>(buckets_.size())};
  return buckets_.emplace_back(Bucket{key, {}, 0});
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Store

Store::Store(Platform& platform, std::string path)
    : platform_(platform), log_path_(std::move(path)), hub_(std::make_shared<detail::Hub>()) {}

Store::~Store() { (void)Close(); }

base::Result<std::unique_ptr<Store>> Store::Open(std::string path, int tail, Platform& platform) {
  std::unique_ptr<Store> store(new Store(platform, std::move(path)));
  const std::string& p = store->log_path_;
  if (auto st = store->Replay(tail); !st) return base::Fail(st.error());
  auto file = platform.OpenAppend(p);
  if (!file) return base::Fail(base::Wrapf(file.error(), "frames: open {}", p));
  // A crash can cut the last line before its line feed. A frame appended right after it would
  // be glued onto that line and lost at the next replay, so the line is ended first.
  auto last = (*file)->LastByte();
  if (!last) return base::Fail(base::Wrapf(last.error(), "frames: open {}", p));
  if (last->has_value() && **last != '\n') {
    if (auto st = (*file)->Write("\n"); !st) return base::Fail(base::Wrapf(st.error(), "frames: open {}", p));
  }
  store->log_ = std::move(*file);
  return store;
}

base::Status Store::Replay(int tail) {
  auto file = platform_.OpenRead(log_path_);
  if (!file) {
    if (base::Is(file.error(), base::ErrNotExist)) return {};
    return base::Fail(base::Wrapf(file.error(), "frames: read {}", log_path_));
  }
  const size_t keep = static_cast<size_t>(tail < 1 ? kDefaultLogTail : tail);
  auto truncated = [&](std::string_view why) {
    warnings_.push_back(fmt::format("frame log truncated while reading: {}", why));
  };

  std::unique_lock lock(mu_);
  // Each held line, oldest first: decoded into frames_, unreadable, or known by offset only.
  enum class Kind : uint8_t { kDecoded, kUnreadable, kPending };
  struct Held {
    uint64_t offset;
    Kind kind;
  };
  std::deque<Held> held;
  // Per frame of frames_: its key hashes, and whether its line carried in_reply_to and
  // answered_by (pairing fills them otherwise).
  struct Decoded {
    detail::KeyHashes hashes;
    bool had_in_reply_to;
    bool had_answered_by;
  };
  std::deque<Decoded> decoded;
  // Frames are indexed (and paired) soon after they are decoded, while they are still in the
  // processor's cache: kLag frames later, so that the index slots fetched when a frame is decoded
  // have arrived when it is indexed. That is only right while no held line has been pushed out:
  // once one is, the pairing so far is undone and done again at the end over the frames that
  // stayed.
  constexpr size_t kLag = 8;
  bool indexed = true;
  size_t next_index = 0;  // the first frame of frames_ not yet indexed
  by_id_.Reserve(std::min<size_t>(keep, 1 << 16));
  for (auto& index : pending_) index.Reserve(std::min<size_t>(keep, 1 << 16) / 2);
  auto index_upto = [&](size_t end) {
    for (; next_index < end; ++next_index) {
      IndexLocked(frames_[next_index], next_index, decoded[next_index].hashes, /*replaying=*/true);
    }
  };
  auto decode = [&](std::string_view line) {
    Frame& frame = frames_.emplace_back();
    if (!detail::ReadFrame(line, frame, nullptr, /*describe=*/true) || frame.id.empty()) {
      frames_.pop_back();
      return false;
    }
    frame.unread = false;
    const Decoded& d = decoded.emplace_back(
        Decoded{detail::HashesOf(frame), !frame.in_reply_to.empty(), !frame.answered_by.empty()});
    if (indexed) {
      by_id_.Prefetch(d.hashes.id);
      if (d.hashes.head != 0) {
        for (const auto& index : pending_) index.Prefetch(d.hashes.head);
      }
      if (d.hashes.first_ref != 0) {
        for (const auto& index : pending_) index.Prefetch(d.hashes.first_ref);
      }
      if (frames_.size() > kLag) index_upto(frames_.size() - kLag);
    }
    return true;
  };
  // Lines are decoded as they are read, while they are still in the read buffer. Once more than
  // `keep` lines have come, a line may yet be pushed out by later ones, so from then on lines
  // are only noted by offset, and those that stay are read again and decoded at the end. At
  // most `keep` lines are thus decoded in vain, however long the log.
  bool decoding = true;
  LineReader reader(**file, 0, UINT64_MAX);
  if (auto stopped = reader.Run([&](std::string_view line, uint64_t offset) {
        if (held.size() == keep) {
          decoding = false;
          indexed = false;
          if (held.front().kind == Kind::kDecoded) {
            frames_.pop_front();
            decoded.pop_front();
          }
          held.pop_front();
        }
        if (!decoding) {
          held.push_back(Held{offset, Kind::kPending});
        } else {
          held.push_back(Held{offset, decode(line) ? Kind::kDecoded : Kind::kUnreadable});
        }
      })) {
    truncated(*stopped);
  }
  int unreadable = static_cast<int>(
      std::count_if(held.begin(), held.end(), [](const Held& h) { return h.kind == Kind::kUnreadable; }));
  auto first_pending = std::find_if(held.begin(), held.end(), [](const Held& h) { return h.kind == Kind::kPending; });
  if (first_pending != held.end()) {
    size_t pending = static_cast<size_t>(held.end() - first_pending);
    uint64_t from = first_pending->offset;
    if (auto st = (*file)->Seek(from); !st) {
      truncated(st.error().Text());
    } else {
      LineReader again(**file, from, reader.End() - from);
      if (auto stopped = again.Run([&](std::string_view line, uint64_t) {
            if (pending == 0) return;
            --pending;
            if (!decode(line)) ++unreadable;
          })) {
        truncated(*stopped);
      }
    }
  }
  file->reset();

  if (indexed) {
    index_upto(frames_.size());
  } else {
    by_id_ = detail::IdIndex();
    for (auto& index : pending_) index = detail::PendingIndex();
    by_id_.Reserve(frames_.size());
    constexpr size_t kAhead = 8;  // index slots are fetched this many frames ahead
    for (size_t i = 0; i < frames_.size(); ++i) {
      Frame& frame = frames_[i];
      if (!decoded[i].had_in_reply_to) frame.in_reply_to.clear();
      if (!decoded[i].had_answered_by) frame.answered_by.clear();
    }
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (i + kAhead < frames_.size()) by_id_.Prefetch(decoded[i + kAhead].hashes.id);
      IndexLocked(frames_[i], i, decoded[i].hashes, /*replaying=*/true);
    }
  }
  if (unreadable > 0) {
    warnings_.push_back(fmt::format("{} unreadable line(s) in {} were skipped", unreadable, log_path_));
  }
  return {};
}

std::string Store::NewIdLocked(const base::Time& ts) {
  ++seq_;
  std::string stamp;
  for (char c : ts.Utc().FormatSeconds()) {
    if (c != '-' && c != ':' && c != 'Z') stamp += c;
  }
  unsigned char random[2];
  std::string suffix = platform_.RandomBytes(random, sizeof random)
                           ? fmt::format("-{:02x}{:02x}", random[0], random[1])
                           : std::string("-0000");
  return fmt::format("f-{}-{:03d}{}", stamp, seq_, suffix);
}

void Store::IndexLocked(Frame& frame, size_t position, const detail::KeyHashes& hashes,
                        bool replaying) {
  by_id_.Put(hashes.id, &frame);
  CorrelateLocked(frame, hashes, replaying);
  if (frame.record_direction == "request" && !frame.head_key.empty()) {
    if (!frame.answered_by.empty() && replaying) {
      // The request's line names its answer: the answer came first and is earlier in the log.
      Frame* answer = by_id_.Find(detail::HashKey(frame.answered_by), frame.answered_by);
      if (answer != nullptr && answer->in_reply_to.empty()) answer->in_reply_to = frame.id;
    } else if (frame.answered_by.empty() && !replaying) {
      PairEarlyLocked(frame);
    }
  }
  if (!replaying && frame.record_direction == "response" && frame.in_reply_to.empty() &&
      (frame.direction == kSent || frame.direction == kReceived)) {
    auto& early = early_[frame.direction == kSent ? 0 : 1];
    for (const auto& key : frame.ref_keys) early[key].push_back(&frame);
  }
  if (frame.record_direction == "request" && !frame.head_key.empty() && frame.answered_by.empty()) {
    int dir = frame.direction == kSent ? 0 : frame.direction == kReceived ? 1 : -1;
    if (dir >= 0) {
      detail::Bucket& b = pending_[dir].Get(hashes.head, frame.head_key);
      if (b.Empty()) {
        b.items.clear();
        b.first = 0;
      }
      b.items.push_back(detail::Pending{position, &frame});
    }
  }
}

void Store::CorrelateLocked(Frame& frame, const detail::KeyHashes& hashes, bool replaying) {
  if (!frame.in_reply_to.empty()) {
    Frame* answered = by_id_.Find(detail::HashKey(frame.in_reply_to), frame.in_reply_to);
    if (answered != nullptr && answered->answered_by.empty()) answered->answered_by = frame.id;
    return;
  }
  if (frame.record_direction != "response" || frame.ref_keys.empty()) return;
  // The candidates are the unanswered requests of the other direction whose head key is one of
  // the reference keys. The first of them in the store's order wins: newest first in normal
  // operation; during replay the store is still in file order, so the oldest wins.
  detail::PendingIndex& index = pending_[frame.direction == kSent ? 1 : 0];
  detail::Bucket* best = nullptr;
  for (size_t k = 0; k < frame.ref_keys.size(); ++k) {
    const std::string& key = frame.ref_keys[k];
    detail::Bucket* b = index.Find(k == 0 ? hashes.first_ref : detail::HashKey(key), key);
    if (b == nullptr) continue;
    if (replaying) {
      while (!b->Empty() && !b->items[b->first].frame->answered_by.empty()) ++b->first;
    } else {
      while (!b->Empty() && !b->items.back().frame->answered_by.empty()) b->items.pop_back();
    }
    if (b->Empty()) continue;
    if (best == nullptr ||
        (replaying ? b->items[b->first].position < best->items[best->first].position
                   : b->items.back().position > best->items.back().position)) {
      best = b;
    }
  }
  if (best == nullptr) return;
  Frame* request;
  if (replaying) {
    request = best->items[best->first++].frame;
  } else {
    request = best->items.back().frame;
    best->items.pop_back();
  }
  frame.in_reply_to = request->id;
  request->answered_by = frame.id;
}

void Store::PairEarlyLocked(Frame& request) {
  if (request.direction != kSent && request.direction != kReceived) return;
  // A sent request is answered by a received response, and the other way round.
  auto& early = early_[request.direction == kSent ? 1 : 0];
  auto it = early.find(request.head_key);
  if (it == early.end()) return;
  auto& responses = it->second;
  size_t i = 0;
  while (i < responses.size() && !responses[i]->in_reply_to.empty()) ++i;
  if (i < responses.size()) {
    responses[i]->in_reply_to = request.id;
    request.answered_by = responses[i]->id;
    ++i;
  }
  responses.erase(responses.begin(), responses.begin() + static_cast<std::ptrdiff_t>(i));
  if (responses.empty()) early.erase(it);
}

base::Status Store::AppendLocked(const Frame& frame) {
  if (!log_) return {};
  std::string line = ToJson(frame);
  line += '\n';
  if (auto st = log_->Write(line); !st) {
    return base::Fail(base::Wrapf(st.error(), "frames: append to {}", log_path_));
  }
  return {};
}

base::Status Store::Add(Frame& frame) {
  Event event;
  base::Status logged;
  {
    std::unique_lock lock(mu_);
    if (frame.ts.IsZero()) frame.ts = platform_.Now();
    if (frame.id.empty()) frame.id = NewIdLocked(frame.ts);
    Description d = Describe(frame.payload);
    if (frame.record_type.empty()) frame.record_type = std::move(d.record_type);
    if (frame.record_direction.empty()) frame.record_direction = std::move(d.record_direction);
    if (frame.origin.empty()) frame.origin = std::move(d.origin);
    if (frame.target.empty()) frame.target = std::move(d.target);
    if (frame.verification.empty()) frame.verification = kNoKey;
    frame.head_key = std::move(d.head_key);
    frame.ref_keys = std::move(d.ref_keys);
    Frame& stored = frames_.emplace_back(frame);
    if (stored.unread) ++unread_;
    IndexLocked(stored, frames_.size() - 1, detail::HashesOf(stored), /*replaying=*/false);
    frame.in_reply_to = stored.in_reply_to;
    frame.answered_by = stored.answered_by;
    event.type = frame.direction == kReceived ? kFrameReceived : kFrameSent;
    event.frame = stored.ToMeta();
    // Written under the same lock, so lines never interleave and the file's order is the
    // store's order.
    logged = AppendLocked(stored);
  }
  Publish(event);
  return logged;
}

std::optional<Frame> Store::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  Frame* f = by_id_.Find(detail::HashKey(id), id);
  if (f == nullptr) return std::nullopt;
  return *f;
}

std::vector<Meta> Store::List(std::string_view direction, std::string_view peer, int limit) const {
  std::vector<Meta> out;
  std::shared_lock lock(mu_);
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    if (!direction.empty() && it->direction != direction) continue;
    if (!peer.empty() && it->peer.address != peer) continue;
    out.push_back(it->ToMeta());
    if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
  }
  return out;
}

std::vector<PeerStat> Store::Peers(std::string_view direction) const {
  std::vector<PeerStat> out;
  std::unordered_map<std::string_view, size_t> index;
  {
    std::shared_lock lock(mu_);
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      const Frame& f = *it;
      if (!direction.empty() && f.direction != direction) continue;
      auto [pos, added] = index.try_emplace(f.peer.address, out.size());
      if (added) {
        out.push_back(PeerStat{f.peer.address, f.peer.name, f.peer.node_id, 0, 0, base::Time()});
      }
      PeerStat& s = out[pos->second];
      ++s.count;
      if (f.unread) ++s.unread;
      if (f.ts > s.last) s.last = f.ts;
      if (s.name.empty()) s.name = f.peer.name;
      if (s.node_id.empty()) s.node_id = f.peer.node_id;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PeerStat& a, const PeerStat& b) { return a.last > b.last; });
  return out;
}

int Store::UnreadCount() const {
  std::shared_lock lock(mu_);
  return unread_;
}

int Store::Len() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(frames_.size());
}

bool Store::MarkRead(std::string_view id) {
  Event event{std::string(kFrameUpdated), {}};
  {
    std::unique_lock lock(mu_);
    Frame* f = by_id_.Find(detail::HashKey(id), id);
    if (f == nullptr || !f->unread) return false;
    f->unread = false;
    --unread_;
    event.frame = f->ToMeta();
  }
  Publish(event);
  return true;
}

int Store::MarkAllRead() {
  int changed = 0;
  {
    std::unique_lock lock(mu_);
    for (Frame& f : frames_) {
      if (f.unread) {
        f.unread = false;
        ++changed;
      }
    }
    unread_ = 0;
  }
  if (changed > 0) Publish(Event{std::string(kFrameUpdated), {}});
  return changed;
}

bool Store::SetVerification(std::string_view id, std::string_view verification) {
  Event event{std::string(kFrameUpdated), {}};
  {
    std::unique_lock lock(mu_);
    Frame* f = by_id_.Find(detail::HashKey(id), id);
    if (f == nullptr || f->verification == verification) return false;
    f->verification = verification;
    event.frame = f->ToMeta();
  }
  Publish(event);
  return true;
}

void Store::Each(const std::function<void(const Frame&)>& op) const {
  std::shared_lock lock(mu_);
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) op(*it);
}

Subscription Store::Subscribe(std::function<void()> notify) {
  auto queue = std::make_shared<detail::EventQueue>();
  queue->notify = std::move(notify);
  {
    std::lock_guard lock(hub_->mu);
    if (hub_->closed) {
      queue->ended = true;
      queue->notify = nullptr;
    } else {
      hub_->subs.push_back(queue);
    }
  }
  return Subscription(hub_, std::move(queue));
}

void Store::Publish(const Event& event) {
  std::vector<std::shared_ptr<detail::EventQueue>> queued;
  {
    std::lock_guard lock(hub_->mu);
    queued.reserve(hub_->subs.size());
    for (const auto& q : hub_->subs) {
      std::lock_guard qlock(q->mu);
      if (q->events.size() < kEventQueueSize) {
        q->events.push_back(event);
        queued.push_back(q);
      }
    }
  }
  for (const auto& q : queued) q->Notify();
}

base::Status Store::Close() {
  std::vector<std::shared_ptr<detail::EventQueue>> ended;
  {
    std::lock_guard lock(hub_->mu);
    hub_->closed = true;
    for (const auto& q : hub_->subs) {
      std::lock_guard qlock(q->mu);
      q->ended = true;
    }
    ended.swap(hub_->subs);
  }
  for (const auto& q : ended) q->Notify();
  std::unique_ptr<AppendFile> log;
  {
    std::unique_lock lock(mu_);
    log.swap(log_);
  }
  if (!log) return {};
  if (auto st = log->Close(); !st) return base::Fail(base::Wrapf(st.error(), "frames: close {}", log_path_));
  return {};
}

}  // namespace velk::frames
