// Linux's console registry as modules use it: the first console that sets up becomes the
// preferred one; without a console command line later ones stay out until the list is empty
// again; printk feeds none of them.
#include <gtest/gtest.h>

// The machine's headers first: the Linux headers define `current`.
#include "sim/harness.h"

#include "linux/console.h"
#include "linux/kernel.h"

namespace {

using namespace tavro;

int setup_ok(console*, char*) { return 0; }
int setup_fails(console*, char*) { return -19; }
unsigned written_bytes;
void count_write(console*, const char*, unsigned n) { written_bytes += n; }

console first = {{'f', 'i', 'r', 's', 't'}, count_write, nullptr, nullptr, nullptr, setup_ok, 0, -1, 0, nullptr, nullptr};
console second = {{'s', 'e', 'c', 'o', 'n', 'd'}, count_write, nullptr, nullptr, nullptr, setup_ok, 0, 3, 0, nullptr, nullptr};
console broken = {{'b', 'r', 'o', 'k', 'e', 'n'}, nullptr, nullptr, nullptr, nullptr, setup_fails, 0, -1, 0, nullptr, nullptr};

struct Seen {
  console* head_after_first;
  s16 first_flags, first_index;
  console* head_after_second;
  console* behind_head;
  s16 second_flags;
  int unregister_broken, unregister_second, unregister_first;
  console* head_at_end;
  console* head_after_again;
  int unregister_again;
  int locked_after;
};

void exercise(void* arg) {
  auto* s = static_cast<Seen*>(arg);
  register_console(&first);
  s->head_after_first = console_drivers;
  s->first_flags = first.flags;
  s->first_index = first.index;
  register_console(&second);
  register_console(&broken);  // setup fails: never listed
  s->head_after_second = console_drivers;
  s->behind_head = console_drivers ? console_drivers->next : nullptr;
  s->second_flags = second.flags;
  printk("<4>not for consoles\n");
  s->unregister_broken = unregister_console(&broken);
  s->unregister_second = unregister_console(&second);
  s->unregister_first = unregister_console(&first);
  s->head_at_end = console_drivers;
  register_console(&second);  // nobody is preferred any more
  s->head_after_again = console_drivers;
  s->unregister_again = unregister_console(&second);
  s->locked_after = is_console_locked();
}

TEST(ConsoleRegistry, FirstConsoleIsPreferredAndLaterOnesWaitForAnEmptyList) {
  sim::TestMachine tm;
  static char task_block[2048];
  Seen s = {};
  tm.on_flat_stack(exercise, &s, task_block);
  EXPECT_EQ(s.head_after_first, &first);
  EXPECT_EQ(s.first_flags, CON_ENABLED | CON_CONSDEV);
  EXPECT_EQ(s.first_index, 0);
  EXPECT_EQ(s.head_after_second, &first);
  EXPECT_EQ(s.behind_head, nullptr);
  EXPECT_EQ(s.second_flags & CON_ENABLED, 0) << "only a command-line row enables a later console";
  EXPECT_EQ(s.unregister_broken, 1);
  EXPECT_EQ(s.unregister_second, 1);
  EXPECT_EQ(s.unregister_first, 0);
  EXPECT_EQ(s.head_at_end, nullptr);
  EXPECT_EQ(s.head_after_again, &second);
  EXPECT_EQ(s.unregister_again, 0);
  EXPECT_EQ(s.locked_after, 0);
  EXPECT_EQ(written_bytes, 0u);
}

}  // namespace
