#include <gtest/gtest.h>

#include <iostream>

#include "platform/process.h"
#include "tests/support/child_process.h"
#include "tests/support/net.h"

int main(int argc, char** argv) {
  // Before any thread exists: a private network lets every test process use
  // the server's fixed port side by side with the others.
  if (platform::Status status = testsupport::EnterPrivateNetwork(); !status) {
    testsupport::SetNoPrivateNetwork(status.text());
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
