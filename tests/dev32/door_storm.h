// A storm of hostile OS/2 programs at the system-call door: several programs, captured and
// not, each with threads of its own, make random Linux calls through TAVROUT$ with random
// arguments and pointers (their own memory, read-only pages, objects another thread frees
// meanwhile, other programs' memory, the kernel's, nothing), close handles while calls are in
// flight and end their tasks every way there is (exit, exit_group, fatal signals at the
// door's exit, the end of an uncaptured request, handles left for the program's end to close).
// Meanwhile the kernel sends signals to calls that sleep long, so that no call waits forever.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tests/dev32/door_fixture.h"

namespace door_storm {

struct Settings {
  uint32_t seed = 1;
  int programs = 5;
  int calls = 1500;  // per thread of a program
};

// What the storm saw, for the checks afterwards.
struct Outcome {
  std::atomic<uint64_t> calls{0};     // system calls that got an answer in their packet
  std::atomic<uint64_t> refused{0};   // of them answered -EFAULT
  std::atomic<uint64_t> signalled{0};  // long sleeps the kernel ended with a signal
  std::atomic<int> ended{0};           // programs that reached their end
  std::string report;                  // the first consistency report printed, if any
};

class DoorStorm : public door::DoorMachine {
 public:
  DoorStorm();
  ~DoorStorm() override;
  void TestBody() override {}

  // Runs the storm until every program has ended; false (and `why`) when that takes longer
  // than any storm should, the machine's state then in `why` as well.
  bool run(const Settings& s, std::string* why);
  const Outcome& outcome() const { return outcome_; }
  // Whether the memory no program may write (a driver page, another process's block, each
  // program's read-only page) still holds what it held.
  bool untouched() const;
  // A program after the storm: its calls get right answers and its valid tid word is cleared.
  bool serves_a_well_formed_program(std::string* why);
  // A system call's answer, from a program's thread.
  void note_call(int32_t result);

 private:
  bool all_ended(int programs) const;
  void signal_long_sleeps();
  std::string machine_state();

  Outcome outcome_;
};

}  // namespace door_storm
