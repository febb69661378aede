#include "tools/bench/direct.h"

#include "platform/error_text.h"

namespace bench {

DirectHub::~DirectHub() {
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

bool DirectHub::Listen(size_t receivers, std::string* error) {
  listener_ = platform::CreateTcpSocket();
  if (listener_ == platform::kInvalidSocket || platform::BindIPv4(listener_, 0x7F000001, 0) != 0 ||
      platform::Listen(listener_, static_cast<int>(receivers)) != 0) {
    *error = "cannot listen on loopback: " + platform::SystemErrorText(platform::LastSocketError());
    return false;
  }
  port_ = platform::LocalPort(listener_);
  return true;
}

platform::Socket DirectHub::Accept(std::string* error) {
  platform::Socket accepted = platform::Accept(listener_);
  if (accepted == platform::kInvalidSocket) {
    *error = "accept failed: " + platform::SystemErrorText(platform::LastSocketError());
    return accepted;
  }
  // The machine's best case: no frame waits for the ACK of the one before.
  platform::SetNoDelay(accepted);
  return accepted;
}

}  // namespace bench
