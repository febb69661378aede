#pragma once

#include <string>
#include <utility>

namespace platform {

// What a call that can fail tells its caller: ok, or why not, as one line fit
// for a log or a usage error ("cannot listen on 0.0.0.0:1958: Address already
// in use"), with the system's error code when the system refused (0 when the
// failure was not the system's). A call that also makes something hands it
// out through a pointer, which it leaves alone on failure. Shaped like the
// client library's vantrel::Result, so that one style reads the same in every
// layer; an ok Status costs an empty string.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Error(std::string text, int code = 0) { return Status(std::move(text), code); }

  bool ok() const { return text_.empty(); }
  explicit operator bool() const { return ok(); }
  // Empty when ok().
  const std::string& text() const { return text_; }
  // The system's error code, or 0.
  int code() const { return code_; }

  // The same failure, its text led by `context` ("cannot load the key: ...").
  Status Within(const std::string& context) const {
    return ok() ? Status() : Status(context + ": " + text_, code_);
  }

 private:
  Status(std::string text, int code) : text_(std::move(text)), code_(code) {
    // An error always says something, so that ok() and the text agree.
    if (text_.empty()) {
      text_ = "Unknown error.";
    }
  }

  std::string text_;
  int code_ = 0;
};

}  // namespace platform
