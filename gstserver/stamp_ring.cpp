#include "gstserver/stamp_ring.h"

#include <algorithm>

void StampRing::Push(const FrameStamp& stamp) {
  const uint64_t n = pushed.load(std::memory_order_relaxed);
  Slot& slot = slots[n % kCapacity];
  slot.frame.store(stamp.frame, std::memory_order_relaxed);
  slot.time.store(stamp.time, std::memory_order_relaxed);
  slot.perf.store(stamp.perf, std::memory_order_relaxed);
  slot.reserved.store(stamp.reserved, std::memory_order_relaxed);
  // Publishes the slot: a reader that sees the new count sees its fields.
  pushed.store(n + 1, std::memory_order_release);
}

int StampRing::Newest(FrameStamp* buffer, int capacity) const {
  const uint64_t want = static_cast<uint64_t>(std::clamp(capacity, 0, kCapacity - 1));
  for (int attempt = 0;; ++attempt) {
    const uint64_t end = pushed.load(std::memory_order_acquire);
    const uint64_t count = std::min(want, end);
    const uint64_t begin = end - count;
    for (uint64_t i = begin; i < end; ++i) {
      const Slot& slot = slots[i % kCapacity];
      FrameStamp& out = buffer[i - begin];
      out.frame = slot.frame.load(std::memory_order_relaxed);
      out.time = slot.time.load(std::memory_order_relaxed);
      out.perf = slot.perf.load(std::memory_order_relaxed);
      out.reserved = slot.reserved.load(std::memory_order_relaxed);
    }
    // Orders the copy before the second look at the count.
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t after = pushed.load(std::memory_order_relaxed);
    // The writer may have written slots from `end` up to and including
    // `after` (the one in progress); slot j holds stamp j - kCapacity, so the
    // oldest `overrun` stamps of the copy may be torn.
    const uint64_t reach = after - end + count + 1;
    const uint64_t overrun = reach > kCapacity ? reach - kCapacity : 0;
    if (overrun == 0) return static_cast<int>(count);
    if (overrun < count && attempt == 3) {
      std::copy(buffer + overrun, buffer + count, buffer);
      return static_cast<int>(count - overrun);
    }
    if (attempt == 3) return 0;
  }
}
