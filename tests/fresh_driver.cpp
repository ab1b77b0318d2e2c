// Every test program starts each test from the driver as it was loaded, as when the test runs
// alone in its own process (as ctest runs it): a program run whole, all its tests in one
// process, hands no test what an earlier one left in the driver's data.
#include <gtest/gtest.h>

#include "sim/driver_load.h"

namespace {

class FreshDriver : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override { sim::fresh_driver_data(); }
  void OnTestStart(const testing::TestInfo&) override { sim::fresh_driver_data(); }
};

const bool g_listening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshDriver);
  return true;
}();

}  // namespace
