#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Latency histogram with buckets under 1% wide: exact below 128 ns, then 64
// buckets per power of two. Recording is one increment, merging is addition.
class Histogram {
 public:
  Histogram();
  void Record(uint64_t nanoseconds);
  void Merge(const Histogram& other);
  uint64_t Count() const { return count_; }
  uint64_t Max() const { return max_; }
  double Mean() const;
  // The value under which `fraction` of the samples lie (0.5, 0.99, 0.999);
  // the middle of its bucket, never above the largest sample. 0 when empty.
  uint64_t Percentile(double fraction) const;

  static size_t BucketOf(uint64_t value);
  static uint64_t BucketLow(size_t bucket);
  static uint64_t BucketHigh(size_t bucket);  // inclusive

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
  long double sum_ = 0;
};

// Strict order check of one sender's stream as one reader sees it. The first
// frame seen sets the start; after it every sequence number must follow the
// one before. A jump leaves a gap (lost); a number from inside a gap that
// arrives later fills it (out of order, no longer lost); a number seen before
// is a duplicate.
class SequenceCheck {
 public:
  void Observe(uint32_t sequence);
  bool Started() const { return started_; }
  // The sequence number expected next (64-bit, counted from the start).
  uint64_t Next() const { return next_; }
  uint64_t First() const { return first_; }
  uint64_t Lost() const { return lost_; }
  uint64_t Duplicated() const { return duplicated_; }
  uint64_t OutOfOrder() const { return outOfOrder_; }

 private:
  struct Gap {
    uint64_t from;  // first missing
    uint64_t to;    // one past the last missing
  };
  // Gaps beyond this many are still counted as lost, but a late frame
  // that would fill one of them is then taken for a duplicate.
  static constexpr size_t kMaxGaps = 4096;

  bool started_ = false;
  uint64_t first_ = 0;
  uint64_t next_ = 0;
  uint64_t lost_ = 0;
  uint64_t duplicated_ = 0;
  uint64_t outOfOrder_ = 0;
  std::vector<Gap> gaps_;
};

}  // namespace bench
