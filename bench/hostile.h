#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"

// vantrel-hostile: one attack on a relay at a time, beside one sender and
// healthy readers that vantrel-bench's own code drives and checks.
namespace hostile {

enum class Attack { kChurn, kSlowUploaders, kCrowd, kQueue, kHandshakeFlood };

struct Settings {
  Attack attack = Attack::kChurn;
  std::string host = "127.0.0.1";
  uint16_t port = 1958;
  uint64_t count = 0;  // 0: the attack's own default
  size_t readers = 10;
  size_t size = 64;            // the healthy frames' payload bytes
  double rate = 0;             // the healthy sender's frames/s; 0: the attack's own default
  double durationSeconds = 5;  // crowd: each of its two measured runs
  double warmupSeconds = 0.5;
  // Slow uploaders: what each header announces, how much of it follows at
  // once, how long a byte a second follows after that, and how long after
  // they have gone the relay's memory is read again.
  uint64_t announce = 16777215;
  uint64_t upload = 2 << 20;
  double trickleSeconds = 5;
  double settleSeconds = 2;
  double attackSeconds = 60;     // bound on the attack's own phase
  double newcomerSeconds = 120;  // how long a newcomer waits to be served
  int serverPid = 0;             // 0: the relay's memory and descriptors go unread
  // Handshake flood: the CAs the relay's certificate must chain to; empty:
  // taken unchecked.
  std::string tlsCa;
  bool json = false;
  bool quiet = false;
};

uint64_t DefaultCount(Attack attack);
double DefaultRate(Attack attack);
const char* AttackName(Attack attack);

// The run's figures in the order they were measured, each as the table shows
// it and as the JSON carries it; a figure that could not be measured is left
// out, with a note saying why.
class Report {
 public:
  struct Figure {
    std::string key;
    std::string label;
    std::string json;
    std::string shown;
  };

  void Count(const std::string& key, const std::string& label, uint64_t value);
  // `unit` follows the shown value; the JSON carries the number alone.
  void Number(const std::string& key, const std::string& label, double value, int decimals,
              const std::string& unit);
  void Flag(const std::string& key, const std::string& label, bool value);
  void Text(const std::string& key, const std::string& label, const std::string& value);
  void Note(const std::string& note) { notes_.push_back(note); }
  // The run could not be made; what was measured before stays.
  void Fail(platform::Status error) { error_ = std::move(error); }
  // The healthy traffic lost or damaged frames: the run is made, but not clean.
  void Unclean() { clean_ = false; }

  const std::vector<Figure>& figures() const { return figures_; }
  const std::vector<std::string>& notes() const { return notes_; }
  // Ok unless the run could not be made.
  const platform::Status& error() const { return error_; }
  bool clean() const { return clean_; }

 private:
  std::vector<Figure> figures_;
  std::vector<std::string> notes_;
  platform::Status error_;
  bool clean_ = true;
};

// Each runs its attack once, bounded in count and time, and fills `report`.
void RunChurn(const Settings& settings, Report* report);
void RunSlowUploaders(const Settings& settings, Report* report);
void RunCrowd(const Settings& settings, Report* report);
void RunQueue(const Settings& settings, Report* report);
void RunHandshakeFlood(const Settings& settings, Report* report);

// The longest a run with these settings may take: past it the program ends
// itself, whatever is still waiting.
double BoundSeconds(const Settings& settings);

}  // namespace hostile
