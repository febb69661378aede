// Sends one frame through a relay and waits for it to come back, as every
// frame comes back to its sender: the smallest program on libvantrel.
//
//   hello [HOST [PORT]]      (default 127.0.0.1 1958)
#include <vantrel/client.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  const auto port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 1958);

  vantrel::Connection relay;
  vantrel::ConnectOptions options;
  options.timeoutMilliseconds = 3000;
  if (vantrel::Result result = relay.Connect(host, port, options); !result) {
    std::fprintf(stderr, "hello: %s\n", result.text().c_str());
    return 1;
  }

  const std::string text = "hello from libvantrel";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (vantrel::Result result = relay.Send(1, 42, {bytes, text.size()}); !result) {
    std::fprintf(stderr, "hello: %s\n", result.text().c_str());
    return 1;
  }

  // Other clients' frames may come first; ours is the one with our user word.
  vantrel::Frame frame;
  for (;;) {
    vantrel::Result result = relay.Receive(&frame, 3000);
    if (!result) {
      std::fprintf(stderr, "hello: %s\n", result.text().c_str());
      return 1;
    }
    if (frame.kind == 1 && frame.user == 42) break;
  }
  std::printf("relayed by %s: kind=%u user=%u \"%.*s\"\n", relay.Name().c_str(), frame.kind,
              frame.user, static_cast<int>(frame.payload.size()),
              reinterpret_cast<const char*>(frame.payload.data()));
  return 0;
}
