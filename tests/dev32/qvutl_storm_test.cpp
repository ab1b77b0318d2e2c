// Hostile programs at the system-call door (door_storm.h), a few fixed seeds: no trap, no
// program's call stays for good, nothing written that no program may write, no consistency
// report, and a well-formed program served right afterwards. TAVRO_STORM_SEED runs that seed
// alone; bench/storm_bench runs many.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/dev32/door_storm.h"
#include "tests/dev32/storm.h"

namespace {

class DoorStorm : public door_storm::DoorStorm, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DoorStorm, NeitherTrapsNorWritesWhatNoProgramOwns) {
  door_storm::Settings s;
  s.seed = GetParam();
  SCOPED_TRACE("door storm seed " + std::to_string(s.seed) + " (TAVRO_STORM_SEED repeats it)");
  std::string why;
  ASSERT_TRUE(run(s, &why)) << why;
  std::printf("door storm seed %u: %llu calls, %llu refused with -EFAULT, %llu long sleeps signalled\n",
              s.seed, (unsigned long long)outcome().calls.load(), (unsigned long long)outcome().refused.load(),
              (unsigned long long)outcome().signalled.load());
  EXPECT_TRUE(untouched());
  EXPECT_GT(outcome().calls.load(), 1000u);
  EXPECT_GT(outcome().refused.load(), 0u);
  EXPECT_EQ(outcome().report, "");
  EXPECT_TRUE(serves_a_well_formed_program(&why)) << why;
}

INSTANTIATE_TEST_SUITE_P(Seeds, DoorStorm, ::testing::ValuesIn(storm::seeds({0x5EED0001, 0x5EED0002, 0x5EED0003})),
                         [](const ::testing::TestParamInfo<uint32_t>& i) { return storm::seed_name(i.param); });

}  // namespace
