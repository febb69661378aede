#include <iostream>

#include "platform/process.h"
#include "platform/thread.h"
#include "relay/config.h"
#include "relay/gateway.h"
#include "version.h"

namespace {
constexpr int32_t kRelayPort = 1958;
constexpr uint32_t kGatewayWaitMilliseconds = 30000;
}  // namespace

int main(int, char**) {
  // A console that nobody reads any more must not end the relay: the
  // writes just fail and the server runs on until its input says stop.
  platform::IgnoreBrokenPipes();
  // One descriptor per client: the usual soft limit of 1024 would cap the relay.
  platform::RaiseDescriptorLimit();
  std::cout << "Vantrel Server - " << kMakersNotice << std::endl;

  GatewayConfig config{};
  config.echoToSender = 1;
  config.port = kRelayPort;

  config.gateway = new CGateway(&config);
  config.gateway->Start(0);
  std::cout << "Press CTRL+C to stop..." << std::endl;

  char answer;
  std::cin >> answer;

  config.gateway->Stop();
  config.gateway->Shutdown();
  // Never destroyed while its thread may still run.
  while (config.gateway->WaitFor(kGatewayWaitMilliseconds) == platform::kWaitTimeout) {
  }
  delete config.gateway;
  return 0;
}
