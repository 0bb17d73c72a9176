// Internal: the frame store's indexes.
//
// Both are open-addressing tables over 64-bit hashes that the caller computes once, while the
// frame's texts are still in the processor's cache (replay hashes each line as it decodes it and
// indexes later). A stored key's text is only compared when the hashes are equal. Frames are
// never removed from the store, so the Frame pointers and key views stay valid. Not thread-safe;
// the store's mutex guards them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/frame.hpp"

namespace velk::frames::detail {

// A fast hash of a key text, eight bytes at a time (keys are 20 to 200 bytes long). Never 0,
// which marks an empty slot.
inline uint64_t HashKey(std::string_view key) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  auto mix = [](uint64_t a, uint64_t b) {
    __uint128_t m = static_cast<__uint128_t>(a ^ kMul) * (b ^ 0xBF58476D1CE4E5B9ull);
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  };
  const char* p = key.data();
  size_t n = key.size();
  uint64_t h = n * kMul;
  auto load = [](const char* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  while (n >= 16) {
    h = mix(h ^ load(p), load(p + 8));
    p += 16;
    n -= 16;
  }
  if (n >= 8) {
    h = mix(h ^ load(p), load(p + n - 8));
  } else if (n > 0) {
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = mix(h ^ tail, n);
  }
  h = mix(h, kMul);
  return h == 0 ? 1 : h;
}

// The hashes of a frame's keys: its id, its head key and its first reference key (0 when
// empty).
struct KeyHashes {
  uint64_t id = 0;
  uint64_t head = 0;
  uint64_t first_ref = 0;
};

inline KeyHashes HashesOf(const Frame& frame) {
  KeyHashes h;
  h.id = HashKey(frame.id);
  if (!frame.head_key.empty()) h.head = HashKey(frame.head_key);
  if (!frame.ref_keys.empty()) h.first_ref = HashKey(frame.ref_keys.front());
  return h;
}

// Frames by id; a later frame with the same id takes the entry.
class IdIndex {
 public:
  void Reserve(size_t n);
  void Put(uint64_t hash, Frame* frame);
  Frame* Find(uint64_t hash, std::string_view id) const;
  // Asks the processor to fetch the slot a later Put of this hash starts at.
  void Prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)], 1);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    Frame* frame = nullptr;
  };
  void Grow(size_t capacity);

  std::vector<Slot> slots_;  // size a power of two, at most half used
  size_t used_ = 0;
};

// A request that no frame has answered yet, by its position in the store's file-order list.
struct Pending {
  size_t position;
  Frame* frame;
};

// The unanswered requests of one head key, in list order. Entries that got answered are
// dropped lazily when they reach either end.
struct Bucket {
  std::string_view key;  // a head_key of a stored frame
  std::vector<Pending> items;
  size_t first = 0;

  bool Empty() const { return first == items.size(); }
};

// Buckets by head key. Buckets are never removed; an emptied one is reused for its key.
class PendingIndex {
 public:
  void Reserve(size_t n);
  Bucket* Find(uint64_t hash, std::string_view key);
  Bucket& Get(uint64_t hash, std::string_view key);
  void Prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)], 1);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t bucket = 0;
  };
  void Grow(size_t capacity);

  std::vector<Slot> slots_;
  std::vector<Bucket> buckets_;
};

}  // namespace velk::frames::detail
