/*
 * Matches command-line arguments against a table of known options and reads the numbers given as
 * their values. The parser walks the arguments once, appending options and operands in the order
 * given; long names are looked up by exact match or unique prefix, short ones letter by letter
 * within a cluster. The number readers are separate and meant to be called on the values
 * afterwards. They share one overflow-proof reader for whole numbers, and set their output only on
 * success.
 */
#include "cli/options.h"

namespace cli {

using platform::Status;

namespace {

// The test for 0 keeps options without a short form from matching a null character inside an
// argument.
const OptionDefinition* FindShort(const std::vector<OptionDefinition>& known, char name) {
  for (const auto& definition : known) {
    if (definition.shortName != 0 && definition.shortName == name) return &definition;
  }
  return nullptr;
}

// An exact name wins over the prefixes it is part of.
Status FindLong(const std::vector<OptionDefinition>& known, std::string_view name,
                const OptionDefinition** found) {
  std::vector<const OptionDefinition*> candidates;
  for (const auto& definition : known) {
    std::string_view full = definition.name;
    if (full == name) {
      *found = &definition;
      return {};
    }
    // Prefixes are collected, not returned at once, since an exact match may still follow in the
    // table. With "port" and "portable" known, "--port" finds the first and "--po" is ambiguous.
    if (full.substr(0, name.size()) == name) candidates.push_back(&definition);
  }
  if (candidates.size() == 1) {
    *found = candidates.front();
    return {};
  }
  if (candidates.empty()) return Status::Error("unrecognized option '--" + std::string(name) + "'");
  std::string error = "option '--" + std::string(name) + "' is ambiguous; possibilities:";
  for (const auto* definition : candidates) error += std::string(" '--") + definition->name + "'";
  return Status::Error(error);
}

}  // namespace

// Adds to what `parsed` already holds. On failure, options read before the bad argument stay in it
// and `next` is not updated.
Status ParseArguments(const std::vector<std::string>& args, size_t start,
                      const std::vector<OptionDefinition>& known, bool stopAtOperand,
                      ParsedArguments* parsed) {
  size_t i = start;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      if (stopAtOperand) {
        // Steps past the "--", so `next` names the argument after it; when an operand ends the
        // loop, `next` names the operand itself.
        ++i;
        break;
      }
      for (++i; i < args.size(); ++i) parsed->operands.push_back(args[i]);
      break;
    }
    // A lone "-" and an empty argument count as operands.
    if (arg.size() < 2 || arg[0] != '-') {
      if (stopAtOperand) break;
      parsed->operands.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      size_t equals = body.find('=');
      // Without an equals sign the position is npos and this takes the whole body. Only the first
      // sign splits, so "--set=a=b" has the value "a=b".
      std::string_view name = body.substr(0, equals);
      const OptionDefinition* definition = nullptr;
      if (Status found = FindLong(known, name, &definition); !found) return found;
      GivenOption given{definition, {}};
      if (equals != std::string_view::npos) {
        if (!definition->takesValue) {
          return Status::Error(std::string("option '--") + definition->name +
                               "' doesn't allow an argument");
        }
        // "--name=" gives an empty value, which is not the same as a missing one and is accepted.
        given.value = std::string(body.substr(equals + 1));
      } else if (definition->takesValue) {
        if (i + 1 >= args.size()) {
          return Status::Error(std::string("option '--") + definition->name +
                               "' requires an argument");
        }
        // The next argument is taken whatever it looks like, even "--" or another option, and the
        // advance keeps the loop from reading it again.
        given.value = args[++i];
      }
      parsed->options.push_back(std::move(given));
      continue;
    }
    // A cluster of short options; one that takes a value takes the rest.
    for (size_t at = 1; at < arg.size(); ++at) {
      const OptionDefinition* definition = FindShort(known, arg[at]);
      if (definition == nullptr) {
        return Status::Error(std::string("invalid option -- '") + arg[at] + "'");
      }
      GivenOption given{definition, {}};
      // If n takes a value and v does not, "-vn5" and "-vn 5" both give v, then n with "5", while
      // "-nv" gives n the value "v".
      if (definition->takesValue) {
        if (at + 1 < arg.size()) {
          given.value = arg.substr(at + 1);
        } else if (i + 1 < args.size()) {
          given.value = args[++i];
        } else {
          return Status::Error(std::string("option requires an argument -- '") + arg[at] + "'");
        }
        parsed->options.push_back(std::move(given));
        break;
      }
      parsed->options.push_back(std::move(given));
    }
  }
  parsed->next = i;
  return {};
}

bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
  unsigned base = 10;
  // Needs at least one character after the prefix; a bare "0x" is read as decimal and fails at the
  // x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests the bound before multiplying, so nothing can wrap. With a maximum of 255, "256" stops
    // at its last digit: 25 is more than (255 - 6) / 10 = 24. The first half keeps max - digit
    // from going below zero.
    if (digit > max || result > (max - digit) / base) return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

bool ParseBytes(std::string_view text, uint64_t max, uint64_t* value) {
  uint64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        unit = uint64_t{1} << 10;
        break;
      case 'M':
      case 'm':
        unit = uint64_t{1} << 20;
        break;
      case 'G':
      case 'g':
        unit = uint64_t{1} << 30;
        break;
    }
    // The suffix letters are not hex digits, so "0x10K" is plainly 16 units of 1024. A lone "K"
    // leaves empty text, which ParseNumber refuses.
    if (unit != 1) text.remove_suffix(1);
  }
  uint64_t count = 0;
  // Dividing the limit first keeps the product below within `max`: for 10000 and K the count may
  // be at most 9, so "9K" gives 9216 and "10K" fails.
  if (!ParseNumber(text, max / unit, &count)) return false;
  *value = count * unit;
  return true;
}

bool ParseMilliseconds(std::string_view text, uint64_t max, uint64_t* milliseconds) {
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  // Both sides of a point need digits, so ".5" and "5." are refused, and a fourth decimal is
  // refused, not rounded.
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
      fraction.size() > 3) {
    return false;
  }
  uint64_t seconds = 0;
  uint64_t thousandths = 0;
  // Checked here because ParseNumber would also take hex, and "0x10" is no number of seconds.
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
  }
  if (!ParseNumber(whole, max / 1000, &seconds)) return false;
  for (size_t i = 0; i < 3; ++i) {
    // Missing decimals count as zeros: "25" builds 2, 25, 250, so "0.25" is 250 milliseconds.
    thousandths = thousandths * 10 + (i < fraction.size() ? uint64_t(fraction[i] - '0') : 0);
  }
  // The limit on whole seconds does not cover the fraction: with a maximum of 1500, "1.6" passes
  // the first check with 1 and fails here with 1600.
  if (seconds * 1000 + thousandths > max) return false;
  *milliseconds = seconds * 1000 + thousandths;
  return true;
}

}  // namespace cli
