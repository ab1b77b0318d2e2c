// Host services for the kernel: the scheduler clock, local buffers, the
// empty steps, the no-network replies and the obsolete module parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "os2/qv_host_services.h"

namespace {

std::string printed() { return tavro::qv_printk_text(); }

// One second over 310 ticks is 3,225,806.45 ns and the fraction is dropped, so the clock
// multiplies by a whole 3,225,806: 1000 ticks give 3,225,806,000, not 3,225,806,451. The last row
// needs a 64-bit product.
TEST(SchedClock, CountsNanosecondsOfTicksAt310Hz) {
  struct Case {
    uint64_t jiffies_64;
    unsigned long long want;
  } const cases[] = {
      {0, 0},
      {1, 3225806},
      {1000, 3225806000ULL},
      {0x100000000ULL, 0x100000000ULL * 3225806},  // past the low word
  };
  for (const Case& c : cases) {
    tavro::jiffies_64 = c.jiffies_64;
    EXPECT_EQ(tavro::sched_clock(), c.want) << c.jiffies_64;
  }
  // The counter is global, so it goes back to 0 for whatever test runs next in this process.
  tavro::jiffies_64 = 0;
}

// Equal addresses prove shared storage: on a little-endian machine the low word of a 64-bit value
// comes first. With 7 in the high word, a read of jiffies must still give only 0x12345678.
TEST(Jiffies, IsTheLowWordOfJiffies64) {
  EXPECT_EQ(static_cast<const volatile void*>(&tavro::jiffies),
            static_cast<const volatile void*>(&tavro::jiffies_64));
  tavro::jiffies_64 = 0x0000000712345678ULL;
  EXPECT_EQ(tavro::jiffies, 0x12345678UL);
  tavro::jiffies_64 = 0;
}

// The buffer lies inside the caller's own room object, so the pointer lives only as long as that
// object. A size of 0 still gives the buffer; one byte above the bound gives null.
TEST(Alloca, GivesRoomInTheCallerUpToItsBound) {
  struct Case {
    size_t size;
    bool fits;
  } const cases[] = {
      {0, true}, {1, true}, {127 + 60 + 36, true}, {tavro::QV_ALLOCA_MAX, true},
      {tavro::QV_ALLOCA_MAX + 1, false}, {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    tavro::qv_alloca_room room;
    void* buf = tavro::_alloca(&room, c.size);
    if (c.fits)
      EXPECT_EQ(buf, static_cast<void*>(room.bytes)) << c.size;
    else
      EXPECT_EQ(buf, nullptr) << c.size;
  }
}

TEST(Alloca, MacroDeclaresAWritableLocal) {
  QV_ALLOCA(text, 224);
  ASSERT_NE(text, nullptr);
  tavro::snprintf(text, 224, "%s+%#lx/%#lx [%s]", "fn", 0x10UL, 0x40UL, "mod");
  EXPECT_STREQ(text, "fn+0x10/0x40 [mod]");
  // Above the bound the macro still declares the pointer, but as null, so a user has to test it
  // before writing.
  QV_ALLOCA(too_big, tavro::QV_ALLOCA_MAX + 1);
  EXPECT_EQ(too_big, nullptr);
}

TEST(HostSteps, EmptyStepsPrintNothing) {
  // The message text builds up across calls, so it is cleared before the steps whose silence is
  // tested.
  tavro::qv_printk_clear();
  tavro::out_of_memory();
  tavro::mem_init();
  tavro::build_all_zonelists();
  tavro::smp_prepare_boot_cpu();
  tavro::page_alloc_init();
  tavro::smp_prepare_cpus(8);
  tavro::__buggy_fxsr_alignment();
  EXPECT_EQ(printed(), "");
}

TEST(HostSteps, RepliesAndMessages) {
  tavro::qv_printk_clear();
  tavro::__you_cannot_kmalloc_that_much();
  EXPECT_EQ(printed(), "<0>You cannot kmalloc that much\n");
  // Cleared again so that the next comparison sees sock_init's line alone. The leading <0> and <6>
  // are printk levels.
  tavro::qv_printk_clear();
  tavro::sock_init();
  EXPECT_EQ(printed(), "<6>Linux NoNET1.0 for Linux 2.6\n");
  EXPECT_EQ(tavro::software_suspend(), -1);
}

TEST(HostSteps, SocketNodeNeverOpens) {
  // Zeroed bytes are enough for an inode and a file here, because the open is refused with the
  // same -6 for null pointers too.
  char inode_bytes[64] = {}, file_bytes[64] = {};
  auto* inode = reinterpret_cast<tavro::inode*>(inode_bytes);
  auto* file = reinterpret_cast<tavro::file*>(file_bytes);
  tavro::qv_printk_clear();
  EXPECT_EQ(tavro::sock_no_open(nullptr, nullptr), -6);
  EXPECT_EQ(tavro::sock_no_open(inode, file), -6);
  EXPECT_EQ(tavro::sock_no_open(inode, file), -6);
  EXPECT_EQ(printed(), "");
}

TEST(FindModparm, NullWhileNoSegmentIsRegistered) {
  // The results below mean something only with an empty list, so a segment left behind by another
  // test stops this one here.
  ASSERT_TRUE(tavro::list_empty(&tavro::SYMPARM_segments));
  for (const char* name : {"", "io", "irq", "a_very_long_parameter_name"}) {
    for (int exact : {0, 1}) {
      EXPECT_EQ(tavro::_QV_find_modparm(name, nullptr, exact), nullptr) << name;
      EXPECT_EQ(tavro::_QV_find_modparm(name, "io", exact), nullptr) << name;
    }
  }
}

// Two segments registered as a module loader beside the kernel would, in list order.
class FindModparmInSegments : public ::testing::Test {
 protected:
  void SetUp() override {
    name(first_parms[0], "io");
    name(first_parms[1], "irq");
    name(first_parms[2], "iobase");
    name(second_parms[0], "io");
    name(second_parms[1], "dma");
    // The name fills its whole field, so a search that relied on a terminator would run past it.
    std::memset(second_parms[2].name, 'x', sizeof second_parms[2].name);  // 64, unterminated
    first.modparm_count = 3;
    first.modparms = first_parms;
    second.modparm_count = 3;
    second.modparms = second_parms;
    tavro::list_add_tail(&first.list, &tavro::SYMPARM_segments);
    tavro::list_add_tail(&second.list, &tavro::SYMPARM_segments);
  }
  // The list nodes are members of the fixture, which is destroyed after each test. Left linked,
  // they would leave the global list pointing at freed memory.
  void TearDown() override {
    tavro::list_del(&first.list);
    tavro::list_del(&second.list);
  }
  // strncpy fills the rest of the field with zeros, and adds no terminator when the name takes all
  // of it.
  static void name(tavro::obsolete_modparm& p, const char* n) {
    std::strncpy(p.name, n, sizeof p.name);
  }

  tavro::obsolete_modparm first_parms[3] = {};
  tavro::obsolete_modparm second_parms[3] = {};
  tavro::qv_SYMPARM_segment first = {};
  tavro::qv_SYMPARM_segment second = {};
};

// Without exact, the wanted name need only be a prefix of a stored one: "ir" finds "irq", and the
// empty name finds the first entry. An after name skips everything up to and including its entry,
// so "io" after "iobase" is found in the second segment.
TEST_F(FindModparmInSegments, MatchesByPrefixOrExactlyAndContinuesAfter) {
  // Both strings must outlive the table, which keeps only their c_str pointers.
  const std::string x64(64, 'x');
  const std::string x65 = x64 + "y";
  struct Case {
    const char* name;
    const char* after;
    int exact;
    tavro::obsolete_modparm* want;
  } const cases[] = {
      {"io", nullptr, 1, &first_parms[0]},
      {"ir", nullptr, 0, &first_parms[1]},
      {"ir", nullptr, 1, nullptr},
      {"iob", nullptr, 0, &first_parms[2]},
      {"", nullptr, 0, &first_parms[0]},
      {"dma", nullptr, 1, &second_parms[1]},
      {"i", "io", 0, &first_parms[1]},        // the search resumes behind "io"
      {"io", "io", 1, &second_parms[0]},      // and crosses into the next segment
      {"io", "iobase", 0, &second_parms[0]},
      {"io", "dma", 1, nullptr},              // nothing named io behind dma
      {"io", "absent", 0, nullptr},           // an unknown after skips everything
      {"iobase", nullptr, 0, &first_parms[2]},
      {"iobasex", nullptr, 0, nullptr},       // longer than every name
      {x64.c_str(), nullptr, 1, &second_parms[2]},
      {x65.c_str(), nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavro::_QV_find_modparm(c.name, c.after, c.exact), c.want)
        << c.name << " after " << (c.after ? c.after : "-") << " exact " << c.exact;
  }
}

}  // namespace
