#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace cli {

// The command-line parser every program of the project uses.

// One option a command accepts, GNU style: --name, --name=VALUE or
// --name VALUE, any unambiguous prefix of the name, and -x, -xVALUE, -x VALUE
// or -xyz for a short form.
struct OptionDefinition {
  const char* name;
  char shortName;  // 0 when there is none
  bool takesValue;
};

// Points into the known it was parsed with, which must outlive it.
struct GivenOption {
  const OptionDefinition* definition;
  std::string value;
};

struct ParsedArguments {
  std::vector<GivenOption> options;
  std::vector<std::string> operands;
  // Index of the first argument not looked at (only with stopAtOperand).
  size_t next = 0;
};

// Parses args[start...]. Options and operands may be mixed, unless
// `stopAtOperand`, which ends at the first operand; "--" ends the options.
// Fails with a one-line reason when an option is unknown, ambiguous, lacks
// its value or has one it does not take.
platform::Status ParseArguments(const std::vector<std::string>& args, size_t start,
                                const std::vector<OptionDefinition>& known, bool stopAtOperand,
                                ParsedArguments* parsed);

// A whole number in decimal or as 0x followed by hex digits, nothing else
// (no sign, no spaces); false when it is not one or exceeds `max`.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value);

// A byte count: a whole number, optionally followed by K, M or G (1024,
// 1024^2, 1024^3); false when it is not one or exceeds `max`.
bool ParseBytes(std::string_view text, uint64_t max, uint64_t* value);

// Seconds as a decimal number with at most three decimals ("10", "0.25"),
// given in milliseconds; false when it is not one or exceeds `max` ms.
bool ParseMilliseconds(std::string_view text, uint64_t max, uint64_t* milliseconds);

}  // namespace cli
