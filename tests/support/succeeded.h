#pragma once

#include <gtest/gtest.h>

#include "platform/status.h"

namespace testsupport {

// ASSERT_TRUE(Succeeded(child.Start(...))): a failed call fails the check
// with its own text.
inline testing::AssertionResult Succeeded(const platform::Status& status) {
  if (status) return testing::AssertionSuccess();
  return testing::AssertionFailure() << status.text();
}

}  // namespace testsupport
