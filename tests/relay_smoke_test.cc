/*
 * Relays one small frame through a running gateway and compares the bytes both clients get back.
 */
#include <gtest/gtest.h>

#include "tests/support/net.h"

using namespace testsupport;

TEST(RelaySmoke, FrameReachesEveryClientRewritten) {
  RunningGateway relay;
  auto sockets = relay.ConnectClients(2);
  Bytes frame = InboundFrame(7, 0x44332211, {1, 2, 3, 4, 5});
  ASSERT_TRUE(SendBytes(sockets[0], frame));
  // The sender's own socket is read too, since the gateway echoes by default.
  for (auto socket : sockets) EXPECT_EQ(ReceiveBytes(socket, frame.size()), Outbound(frame));
  for (auto socket : sockets) platform::CloseSocket(socket);
}
