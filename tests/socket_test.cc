// What listening and connecting say when they fail: the one line users see,
// the system's code beside it, and a socket left as it was.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/error_text.h"

namespace {

TEST(ListenTcp, FailsWithItsReasonAndTheSystemsCode) {
  platform::Socket holder = platform::kInvalidSocket;
  platform::Status held = platform::ListenTcp("127.0.0.1", 0, 4, &holder);
  ASSERT_TRUE(held) << held.text();
  EXPECT_TRUE(held.text().empty());
  const uint16_t port = platform::LocalPort(holder);
  const std::string where = ":" + std::to_string(port) + ": ";

  struct Case {
    const char* host;
    int code;
    // All of it for a system error; the resolver's own words follow the rest.
    std::string text;
  } cases[] = {
      {"127.0.0.1", EADDRINUSE,
       "cannot listen on 127.0.0.1" + where + platform::SystemErrorText(EADDRINUSE)},
      // A name the resolver refuses is no system error.
      {"no-such-host.invalid", 0, "cannot listen on no-such-host.invalid" + where},
  };
  for (const Case& c : cases) {
    platform::Socket listener = platform::kInvalidSocket;
    platform::Status status = platform::ListenTcp(c.host, port, 4, &listener);
    EXPECT_FALSE(status) << c.host;
    EXPECT_EQ(status.code(), c.code) << c.host;
    if (c.code != 0) {
      EXPECT_EQ(status.text(), c.text);
    } else {
      EXPECT_EQ(status.text().rfind(c.text, 0), 0u) << status.text();
      EXPECT_GT(status.text().size(), c.text.size()) << status.text();
    }
    EXPECT_EQ(listener, platform::kInvalidSocket) << c.host;
  }
  platform::CloseSocket(holder);
}

TEST(ConnectTcp, ConnectsOrSaysWhyAndLeavesTheSocketAlone) {
  platform::Socket listener = platform::kInvalidSocket;
  platform::Status listening = platform::ListenTcp("127.0.0.1", 0, 4, &listener);
  ASSERT_TRUE(listening) << listening.text();
  const uint16_t port = platform::LocalPort(listener);

  platform::Socket socket = platform::kInvalidSocket;
  platform::Status connected = platform::ConnectTcp("127.0.0.1", port, &socket);
  ASSERT_TRUE(connected) << connected.text();
  EXPECT_NE(socket, platform::kInvalidSocket);
  EXPECT_EQ(platform::PeerAddress(socket), "127.0.0.1:" + std::to_string(port));
  platform::CloseSocket(socket);

  // Nothing listens there any more.
  platform::CloseSocket(listener);
  platform::Socket refused = platform::kInvalidSocket;
  platform::Status status = platform::ConnectTcp("127.0.0.1", port, &refused);
  EXPECT_FALSE(status);
  EXPECT_EQ(status.text(), "cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                               platform::SystemErrorText(ECONNREFUSED));
  EXPECT_EQ(refused, platform::kInvalidSocket);
}

}  // namespace
