// The log without the security-services helpers: each line goes to the daemon's LOG command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/dev32/daemon_fixture.h"

#include "os2/qvdaemon.h"
#include "os2/qvlog.h"
#include "os2/qvvars.h"

namespace {

using namespace tavro;

TEST(LogThroughDaemon, EachLineIsOneLogCommandInOrder) {
  daemon_test::DaemonMachine dm;
  dm.start_daemon();
  qv_use_sec_helpers = 0;
  ASSERT_EQ(QV_set_log_dir("C:\\LOGS"), 0);
  // Both start at 1, so a call that never ran could not pass for a success.
  u32 rc[2] = {1, 1};
  dm.tm.ring0([&] {
    rc[0] = QV_write_log("one\n");
    rc[1] = QV_write_log("<4>two\n");
  });
  dm.stop_daemon();
  EXPECT_EQ(rc[0], 0u);
  EXPECT_EQ(rc[1], 0u);
  std::vector<std::string> logged;
  // Each text ends at its first NUL, or at the end of the data if it holds none.
  for (const auto& f : dm.fetched())
    if (f.cmd == QV_DMN_CMD_LOG)
      logged.emplace_back(reinterpret_cast<const char*>(f.data.data()),
                          strnlen(reinterpret_cast<const char*>(f.data.data()), f.data.size()));
  EXPECT_EQ(logged, (std::vector<std::string>{"one\n", "<4>two\n"}));
  // The flag is a global that outlives this test, so it goes back to 1 for tests that run later in
  // the process.
  qv_use_sec_helpers = 1;
}

}  // namespace
