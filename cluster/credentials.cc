/*
 * Reads a node's credentials file into memory and tells which of two forms it has. ReadCredentials
 * looks for a NATS user JWT first and only notes its kind; with no JWT it splits the text into
 * lines and takes a user and a password. The text and its lines pass through Wipe on every way
 * out, while the password handed over is wiped by the destructor of Credentials.
 */
#include "cluster/credentials.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace cluster {

using platform::Status;

namespace {

constexpr const char* kJwtBegin = "-----BEGIN NATS USER JWT-----";
constexpr const char* kSeedBegin = "-----BEGIN USER NKEY SEED-----";
// A password file is two short lines; a JWT with its seed is a few KiB.
constexpr size_t kMostBytes = 64 * 1024;

void Wipe(std::string* text) {
  // Clearing alone sets the length to zero and leaves the characters in the buffer, so they are
  // overwritten first.
  std::fill(text->begin(), text->end(), '\0');
  text->clear();
}

}  // namespace

Credentials::~Credentials() { Wipe(&password); }

Status ReadCredentials(const std::string& path, Credentials* credentials) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return Status::Error("cannot read the credentials file " + path);
  }
  std::string text;
  text.reserve(4096);
  char c = 0;
  while (text.size() <= kMostBytes && file.get(c)) text.push_back(c);
  struct Wiper {
    std::string* text;
    ~Wiper() { Wipe(text); }
  } wiper{&text};
  if (file.bad()) {
    return Status::Error("cannot read the credentials file " + path);
  }
  // The loop above stops one byte past the limit: 65536 bytes are accepted, 65537 are enough to
  // refuse the file.
  if (text.size() > kMostBytes) {
    return Status::Error("the credentials file " + path +
                         " is larger than credentials are (64 KiB)");
  }
  if (text.find(kJwtBegin) != std::string::npos) {
    if (text.find(kSeedBegin) == std::string::npos) {
      return Status::Error("the credentials file " + path +
                           " holds a NATS user JWT but no nkey seed");
    }
    credentials->kind = Credentials::Kind::kNatsUser;
    return Status();
  }
  // Otherwise the lines of another kind of key file would be taken for a user and a password.
  if (text.find("-----BEGIN") != std::string::npos) {
    return Status::Error("the credentials file " + path + " holds no NATS user JWT (" + kJwtBegin +
                         ")");
  }
  std::vector<std::string> lines;
  // "ann\r\npw\n" gives "ann" and "pw": the first end is 4, shortened to 3 for the '\r', and the
  // next start is 5.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t length = end - start;
    if (length > 0 && text[end - 1] == '\r') --length;
    lines.emplace_back(text, start, length);
    start = end + 1;
  }
  struct LinesWiper {
    std::vector<std::string>* lines;
    ~LinesWiper() {
      for (auto& line : *lines) Wipe(&line);
    }
  } linesWiper{&lines};
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const std::string expected = ": the user on its first line, the password on its second";
  if (lines.empty()) {
    return Status::Error("the credentials file " + path + " is empty" + expected);
  }
  if (lines[0].empty()) {
    return Status::Error("the credentials file " + path + " has no user on its first line" +
                         expected);
  }
  if (lines.size() < 2 || lines[1].empty()) {
    return Status::Error("the credentials file " + path + " has no password on its second line" +
                         expected);
  }
  // Only empty lines at the end were dropped, so one in the middle still counts.
  if (lines.size() > 2) {
    return Status::Error("the credentials file " + path + " has more than two lines" + expected);
  }
  credentials->kind = Credentials::Kind::kPassword;
  credentials->user = lines[0];
  credentials->password = lines[1];
  return Status();
}

}  // namespace cluster
