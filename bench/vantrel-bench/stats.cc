/*
 * Counts latencies in a fixed table of buckets from which percentiles are read, and accounts for
 * missing, late and repeated sequence numbers. BucketOf picks the slot Record increments;
 * BucketLow and BucketHigh turn a slot back into its value range for Percentile. SequenceCheck
 * remembers just the next expected number and the open gaps, which Observe updates frame by frame.
 * Neither class locks.
 */
#include "bench/vantrel-bench/stats.h"

#include <bit>

namespace bench {

namespace {
constexpr unsigned kExactBits = 7;  // values below 128 have a bucket each
constexpr unsigned kSubBits = kExactBits - 1;
// The largest shift is 63 - kSubBits; its buckets end at (shift + 2) << kSubBits.
constexpr size_t kBucketCount = size_t{65 - kSubBits} << kSubBits;
}  // namespace

Histogram::Histogram() : buckets_(kBucketCount, 0) {}

// The seven leading bits pick the bucket: 300 has nine bits, so shift is 2, 300 >> 2 is 75, and
// the index is 2 * 64 + 75 = 203.
size_t Histogram::BucketOf(uint64_t value) {
  if (value < (uint64_t{1} << kExactBits)) return static_cast<size_t>(value);
  unsigned shift = 63 - static_cast<unsigned>(std::countl_zero(value)) - kSubBits;
  return (size_t{shift} << kSubBits) + static_cast<size_t>(value >> shift);
}

// Undoes BucketOf: the mantissa is 64 to 127, so index / 64 is shift + 1. Bucket 203 gives shift
// 2, mantissa 75 and low end 300.
uint64_t Histogram::BucketLow(size_t bucket) {
  if (bucket < (size_t{1} << kExactBits)) return bucket;
  size_t shift = (bucket >> kSubBits) - 1;
  uint64_t mantissa = bucket - (shift << kSubBits);
  return mantissa << shift;
}

uint64_t Histogram::BucketHigh(size_t bucket) {
  if (bucket < (size_t{1} << kExactBits)) return bucket;
  size_t shift = (bucket >> kSubBits) - 1;
  return BucketLow(bucket) + (uint64_t{1} << shift) - 1;
}

void Histogram::Record(uint64_t nanoseconds) {
  ++buckets_[BucketOf(nanoseconds)];
  ++count_;
  if (nanoseconds > max_) max_ = nanoseconds;
  sum_ += nanoseconds;
}

void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  if (other.max_ > max_) max_ = other.max_;
  sum_ += other.sum_;
}

double Histogram::Mean() const {
  return count_ == 0 ? 0.0 : static_cast<double>(sum_ / static_cast<long double>(count_));
}

uint64_t Histogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  // The rank of the sample asked for, counted from 1.
  auto rank = static_cast<uint64_t>(fraction * static_cast<double>(count_));
  // Rounds up: 0.99 of 150 samples is 148.5, so rank 149.
  if (static_cast<double>(rank) < fraction * static_cast<double>(count_)) ++rank;
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) {
      uint64_t middle = BucketLow(i) + (BucketHigh(i) - BucketLow(i)) / 2;
      // A lone sample of 300 has bucket middle 301, hence the clamp.
      return middle < max_ ? middle : max_;
    }
  }
  return max_;
}

void SequenceCheck::Observe(uint32_t sequence) {
  if (!started_) {
    started_ = true;
    first_ = sequence;
    next_ = uint64_t{sequence} + 1;
    return;
  }
  // Widen relative to the expected number, so the 32-bit field may wrap.
  auto offset = static_cast<int32_t>(sequence - static_cast<uint32_t>(next_));
  if (offset == 0) {
    ++next_;
    return;
  }
  // With 10 expected, 14 adds 4 to lost_, opens the gap [10, 14) and makes 15 next.
  if (offset > 0) {
    uint64_t widened = next_ + static_cast<uint64_t>(offset);
    lost_ += widened - next_;
    if (gaps_.size() < kMaxGaps) gaps_.push_back({next_, widened});
    next_ = widened + 1;
    return;
  }
  uint64_t widened = next_ - static_cast<uint64_t>(-static_cast<int64_t>(offset));
  for (size_t i = 0; i < gaps_.size(); ++i) {
    Gap& gap = gaps_[i];
    if (widened < gap.from || widened >= gap.to) continue;
    --lost_;
    ++outOfOrder_;
    if (gap.to - gap.from == 1) {
      gaps_.erase(gaps_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (widened == gap.from) {
      ++gap.from;
    } else if (widened == gap.to - 1) {
      --gap.to;
    } else {
      // 12 arriving in [10, 14) leaves [10, 12) and [13, 14). The insert comes last because it may
      // invalidate `gap`.
      Gap upper{widened + 1, gap.to};
      gap.to = widened;
      gaps_.insert(gaps_.begin() + static_cast<std::ptrdiff_t>(i) + 1, upper);
    }
    return;
  }
  ++duplicated_;
}

}  // namespace bench
