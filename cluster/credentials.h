#pragma once

#include <string>

#include "platform/status.h"

namespace cluster {

// What a node shows the NATS servers it is. A credentials file is one of:
// - a NATS user's credentials: its JWT and nkey seed, each between its
//   "-----BEGIN ..." and "------END ..." lines, which the library reads
//   itself on every connect;
// - a user and a password: the user on the first line, the password on the
//   second, each taken whole (a line's end may be "\r\n"), nothing after
//   them but empty lines.
struct Credentials {
  enum class Kind { kPassword, kNatsUser };
  Kind kind = Kind::kPassword;
  std::string user;
  std::string password;

  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  // The password's bytes do not outlive their use.
  ~Credentials();
};

// On failure one line naming the file and what is wrong with it, never any
// of its content.
platform::Status ReadCredentials(const std::string& path, Credentials* credentials);

}  // namespace cluster
