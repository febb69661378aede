// The tests' child process: the status it tells, however often it is asked.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/time.h"
#include "tests/support/succeeded.h"

namespace {

using testsupport::ChildProcess;
using testsupport::Succeeded;

TEST(ChildProcessTest, EveryWaitTellsTheStatusTheChildEndedWith) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"echo ended; exit 3", 3},
      {"echo ended; kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& test : cases) {
    ChildProcess child;
    ASSERT_TRUE(Succeeded(child.Start("/bin/sh", {"-c", test.script}, {})));
    int status = -1;
    ASSERT_TRUE(child.Wait(60000, &status)) << test.script;
    EXPECT_EQ(status, test.status) << test.script;
    EXPECT_EQ(child.Output(), "ended\n") << test.script;
    // Asked again, it tells the same at once: the child is gone, so a wait
    // for it would only run out its time.
    const uint64_t start = platform::NowNanoseconds();
    status = -1;
    ASSERT_TRUE(child.Wait(60000, &status)) << test.script;
    EXPECT_EQ(status, test.status) << test.script;
    EXPECT_LT(platform::NowNanoseconds() - start, uint64_t{30} * 1000000000) << test.script;
  }
}

}  // namespace
