// The frame store: every frame replayed from the frame log and every frame added since, with the
// log itself, request/response pairing, read state, and the event stream.
//
// The frame log ("velk-frames.jsonl" in the data directory) holds one frame per line in the
// frame's JSON form (frame.hpp). It only grows: Add appends a line; later changes to a frame
// (its answered_by, unread flag, verification) stay in memory. Open replays the newest lines, so
// after a restart every frame shows as read and pairs again by correlation.
//
//   auto store = frames::Store::Open(dir + "/velk-frames.jsonl", 500);
//   if (!store) return store.error();                  // "frames: read ...", "frames: open ..."
//   for (const auto& w : (*store)->Warnings()) logger.Logf("warning: {}", w);
//   frames::Frame f;
//   f.direction = frames::kReceived;
//   f.payload = body;
//   if (auto st = (*store)->Add(f); !st) logger.Logf("frame log: {}", st.error());
//   f.id;                                              // the id the store gave it
//
// Pairing: a frame with in_reply_to marks the frame of that id (when unanswered) as answered by
// it. Otherwise a response (record_direction "response") pairs with an unanswered request of the
// other direction whose head key equals one of its reference keys: the newest such request in
// normal operation; during replay, the oldest among the frames loaded before it.
//
// Thread safety: any thread may call any operation. Locks; mu_ is never held with the others:
//   mu_ (reader-writer): the frames, the id index, the pairing index, the id sequence, the
//       changing fields of every frame (answered_by, unread, verification) and log writes.
//   the subscriber hub's mutex: the set of subscriptions; under it, each queue's own mutex.
// Events are published after mu_ is released, and publishing never waits on a subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "frames/frame.hpp"
#include "frames/platform.hpp"
#include "frames/store_detail.hpp"

namespace velk::frames {

// The frame log's name inside the data directory.
inline constexpr std::string_view kLogFileName = "velk-frames.jsonl";
// Lines replayed when the log tail count given to Open is below 1.
inline constexpr int kDefaultLogTail = 500;
// A log line and its line feed must fit in this many bytes; a longer line ends replay.
inline constexpr size_t kMaxLogLine = 4 * 1024 * 1024;
// Room of each subscription's queue.
inline constexpr size_t kEventQueueSize = 32;

// Event types.
inline constexpr std::string_view kFrameReceived = "frame.received";  // Add, direction received
inline constexpr std::string_view kFrameSent = "frame.sent";          // Add, any other direction
inline constexpr std::string_view kFrameUpdated = "frame.updated";    // read state, verification
inline constexpr std::string_view kMaskUpdated = "mask.updated";      // published by the device

// One event: "type", then "frame" (a Meta; empty for MarkAllRead and "mask.updated", written
// with empty texts, "unread" false and "ts" 0001-01-01T00:00:00Z).
struct Event {
  std::string type;
  Meta frame;
};
void WriteJson(base::JsonWriter& w, const Event& event);
std::string ToJson(const Event& event);

// One line of the per-peer summary. JSON members in this order: "address", "name" and "node_id"
// (omitted when empty), "count", "unread", "last".
struct PeerStat {
  std::string address;
  std::string name;
  std::string node_id;
  int count = 0;   // frames with this peer
  int unread = 0;  // unread frames with this peer
  base::Time last;  // time of the newest such frame
};
void WriteJson(base::JsonWriter& w, const PeerStat& stat);

namespace detail {
struct EventQueue;
struct Hub;
}  // namespace detail

// One subscriber's queue of events: room for kEventQueueSize events; an event that finds the
// queue full is lost for this subscriber only. Move-only; destroying it cancels it.
//
// Waiting without blocking a thread: the store calls the `notify` function given to Subscribe
// after it queued an event, and once when the queue ends (Store::Close). It is called on the
// publishing thread, outside the store's locks, never after Cancel has returned; it must be
// cheap, must not block, and must not call Cancel or publish. An Asio session waits with a
// timer set to expire never, on its strand (`timer` a std::shared_ptr<asio::steady_timer>, as a
// posted cancel may still run after Cancel returned):
//
//   auto sub = store.Subscribe([strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); });
//   for (;;) {                      // runs on `strand`
//     while (auto e = sub.TryPop()) co_await write(*e);
//     if (sub.Ended()) break;
//     co_await timer->async_wait(...);   // woken by the posted cancel, or the keep-alive
//   }
//   sub.Cancel();
//
// No wake-up is lost: the event is queued before notify runs, and the posted cancel runs either
// before TryPop (which then finds the event) or after the wait has begun.
// TryPop, Drain and Ended are safe from any thread; Cancel too.
class Subscription {
 public:
  Subscription() = default;  // an ended subscription
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The oldest queued event; std::nullopt when none is queued right now.
  std::optional<Event> TryPop();
  // Every queued event, oldest first.
  std::vector<Event> Drain();
  // True once the queue has ended (Cancel or Store::Close) and every queued event was taken.
  bool Ended() const;
  // Leaves the store's subscribers and ends the queue; events already queued stay readable.
  // Acts once; later calls, and calls after Store::Close, do nothing. After it returns, `notify`
  // is not running and is never called again.
  void Cancel();

 private:
  friend class Store;
  Subscription(std::shared_ptr<detail::Hub> hub, std::shared_ptr<detail::EventQueue> queue)
      : hub_(std::move(hub)), queue_(std::move(queue)) {}

  std::shared_ptr<detail::Hub> hub_;
  std::shared_ptr<detail::EventQueue> queue_;
};

class Store {
 public:
  // Replays the newest `tail` non-empty lines of the log at `path` (500 when `tail` is below 1),
  // then opens the log for appending, creating it (0644) when missing. When the log's last byte
  // is not a line feed (a crash cut the last line), one is written first, so the next frame
  // starts a line of its own; the cut line stays and counts as unreadable.
  // Problems with the content never fail Open; they become Warnings():
  //   "frame log truncated while reading: <reason>" (a line of kMaxLogLine bytes or more:
  //       "line too long"; an I/O error: "read <path>: <reason>"); the lines before it load;
  //   "%d unreadable line(s) in %s were skipped" (lines that are no frame or have no id).
  // Errors: "frames: read <path>: <reason>" when the log exists but cannot be opened for
  // reading; "frames: open <path>: <reason>" when it cannot be opened for appending (or the
  // missing line feed cannot be written).
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(
      std::string path, int tail, Platform& platform = Platform::Default());

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store when Close was not called.
  ~Store();

  // Adds a frame and appends it to the log. Sets, in `frame` and in the stored copy: ts (now,
  // when zero), id (when empty: "f-<UTC YYYYMMDDTHHMMSS>-<seq, 3+ digits>-<4 hex digits>"),
  // record_type, record_direction, origin and target (from the payload where empty),
  // verification ("no-key" when empty), head_key and ref_keys, and in_reply_to when the frame
  // pairs with a request. Publishes "frame.received" (direction "received") or "frame.sent".
  // Error: "frames: append to <path>: <reason>"; the frame stays in memory and the event is
  // published all the same. After Close the frame is kept in memory only, without error.
  [[nodiscard]] base::Status Add(Frame& frame);

  // A snapshot of the frame with this id, taken under the lock; std::nullopt when unknown.
  std::optional<Frame> Get(std::string_view id) const;

  // Frames newest first, as Meta: only those of `direction` and of peer address `peer` when these
  // are not empty (exact comparison), at most `limit` when it is above 0.
  std::vector<Meta> List(std::string_view direction, std::string_view peer, int limit) const;

  // One entry per peer address over the frames of `direction` (all when empty), latest `last`
  // first; name and node_id are those of the peer's newest frame that has one.
  std::vector<PeerStat> Peers(std::string_view direction) const;

  int UnreadCount() const;
  int Len() const;

  // Marks the frame read. True, and "frame.updated" published, when it existed and was unread.
  bool MarkRead(std::string_view id);
  // Marks every frame read; returns how many changed. Publishes one "frame.updated" with an
  // empty frame when any did.
  int MarkAllRead();
  // Sets the frame's verification. True, and "frame.updated" published, when the frame exists
  // and its verification differed.
  bool SetVerification(std::string_view id, std::string_view verification);

  // Calls `op` on every frame, newest first, holding the read lock for the whole walk. `op` must
  // not call operations that change the store (Add, MarkRead, MarkAllRead, SetVerification).
  void Each(const std::function<void(const Frame&)>& op) const;

  // A new subscription; `notify` (may be empty) is described at Subscription. After Close the
  // subscription starts ended.
  Subscription Subscribe(std::function<void()> notify = {});
  // Offers a copy of the event to every subscription without waiting; a full queue misses it.
  void Publish(const Event& event);

  // Ends every subscription (each sees its queue end once drained), then closes the log.
  // Error: "frames: close <path>: <reason>". Calling it again does nothing and succeeds.
  base::Status Close();

  const std::string& LogPath() const { return log_path_; }
  // Texts of the problems replay met; constant after Open.
  const std::vector<std::string>& Warnings() const { return warnings_; }

 private:
  Store(Platform& platform, std::string path);
  base::Status Replay(int tail);
  std::string NewIdLocked(const base::Time& ts);
  // Enters the frame (at `position` in frames_, head_key and ref_keys set, `hashes` of its keys)
  // in the indexes and pairs it with the frames before it.
  void IndexLocked(Frame& frame, size_t position, const detail::KeyHashes& hashes, bool replaying);
  void CorrelateLocked(Frame& frame, const detail::KeyHashes& hashes, bool replaying);
  // Pairs a request just added with the oldest early response that references it.
  void PairEarlyLocked(Frame& request);
  base::Status AppendLocked(const Frame& frame);

  // Constant after construction.
  Platform& platform_;
  const std::string log_path_;
  std::vector<std::string> warnings_;  // filled by Replay within Open
  const std::shared_ptr<detail::Hub> hub_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  // Invariant: frames_ is oldest first; the store's order (newest first) is its reverse. Frames
  // are never removed, so references into it stay valid.
  std::deque<Frame> frames_;
  // How many of frames_ are unread; kept so that UnreadCount does not walk every frame (the
  // identity document reports it on every request).
  int unread_ = 0;
  // A later frame with the same id takes the entry.
  detail::IdIndex by_id_;
  // Unanswered requests by direction ([0] sent, [1] received) and head key.
  detail::PendingIndex pending_[2];
  // Responses added while no request they reference was held, by direction ([0] sent,
  // [1] received) and reference key, oldest first. A peer's automatic answer can arrive before
  // this node has logged the request it answers (the request is logged once the peer's 202
  // came back); the request then pairs with it when it is added. Entries that got paired
  // meanwhile are dropped lazily.
  std::unordered_map<std::string, std::vector<Frame*>> early_[2];
  int64_t seq_ = 0;
  std::unique_ptr<AppendFile> log_;
};

}  // namespace velk::frames
