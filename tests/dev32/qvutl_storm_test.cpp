// Hostile programs at the system-call door (door_storm.h), a few fixed seeds: no trap, no
// program's call stays for good, nothing written that no program may write, no consistency
// report, and a well-formed program served right afterwards. TAVRO_DOOR_STORM_SEED runs
// another seed in place of each.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/dev32/door_storm.h"

namespace {

uint32_t seed_or(uint32_t fixed) {
  const char* s = std::getenv("TAVRO_DOOR_STORM_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : fixed;
}

class DoorStormSeed : public door_storm::DoorStorm, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DoorStormSeed, NeitherTrapsNorWritesWhatNoProgramOwns) {
  door_storm::Settings s;
  s.seed = seed_or(GetParam());
  SCOPED_TRACE("door storm seed " + std::to_string(s.seed) + " (TAVRO_DOOR_STORM_SEED repeats it)");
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

INSTANTIATE_TEST_SUITE_P(Fixed, DoorStormSeed, ::testing::Values(0x5EED0001u, 0x5EED0002u, 0x5EED0003u));

}  // namespace
