#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace cluster {

// Puts each publisher's messages back in the order it sent them. A node
// numbers its messages 1, 2, 3...; a republish after a failure may land in
// the stream behind messages sent after it, and may land twice. Every node
// reads the same stream and runs the same rules on it, so every node
// relays the same messages in the same order:
// - a message numbered at or below its publisher's last is a repeat: dropped;
// - one past the last goes out, and so do the held ones that follow it;
// - one further ahead is held until the gap before it fills, or until a
//   message stamped `giveUpNanoseconds` later by the stream shows that the
//   gap never will (its publisher has gone); then what is held goes out.
// A publisher first seen starts wherever its first message does.
template <typename Item>
class Sequencer {
 public:
  explicit Sequencer(int64_t giveUpNanoseconds) : giveUp_(giveUpNanoseconds) {}

  // Offers message `counter` of `publisher`, stamped `time` by the stream.
  // Calls deliver(Item&&) for each message that goes out now, in order.
  template <typename Deliver>
  void Offer(const std::string& publisher, uint64_t counter, int64_t time, Item item,
             Deliver&& deliver) {
    if (heldCount_ != 0) GiveUpBefore(time, deliver);
    auto found = publishers_.find(publisher);
    if (found == publishers_.end()) {
      found = publishers_.emplace(publisher, Publisher{counter - 1, {}}).first;
    }
    Publisher& from = found->second;
    if (counter <= from.last) return;
    if (counter != from.last + 1) {
      if (from.held.emplace(counter, Held{time, std::move(item)}).second) ++heldCount_;
      return;
    }
    from.last = counter;
    deliver(std::move(item));
    Release(&from, deliver);
  }

  size_t HeldCount() const { return heldCount_; }

 private:
  struct Held {
    int64_t time;
    Item item;
  };
  struct Publisher {
    uint64_t last;
    std::map<uint64_t, Held> held;
  };

  template <typename Deliver>
  void Release(Publisher* from, Deliver& deliver) {
    for (auto next = from->held.begin(); next != from->held.end() && next->first == from->last + 1;
         next = from->held.erase(next)) {
      from->last = next->first;
      --heldCount_;
      deliver(std::move(next->second.item));
    }
  }

  template <typename Deliver>
  void GiveUpBefore(int64_t time, Deliver& deliver) {
    for (auto& [name, from] : publishers_) {
      for (bool stale = true; stale && !from.held.empty();) {
        stale = false;
        for (const auto& [counter, held] : from.held) {
          if (held.time < time - giveUp_) {
            stale = true;
            break;
          }
        }
        if (stale) {
          from.last = from.held.begin()->first - 1;
          Release(&from, deliver);
        }
      }
    }
  }

  int64_t giveUp_;
  size_t heldCount_ = 0;
  // Ordered by name, so that every node gives gaps up in the same order.
  std::map<std::string, Publisher> publishers_;
};

}  // namespace cluster
