// The long run of the storms of hostile programs: the suite's storm tests (Storm, against the
// main and daemon devices, BootStorm, through the booted image, and DoorStorm, at the
// system-call door) over many seeds. Each storm runs in a process of its own, as the driver's
// state is its process's; a few run at once, each on a host CPU of its own. A storm that fails ends the run, naming its seed and
// how to repeat it. Figures: the storms run, and the mean time of one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"

extern char** environ;

namespace {

struct Storm {
  const char* name;     // of the figures
  const char* binary;
  const char* filter;   // the storm test
  int seeds;
};

const Storm kStorms[] = {
    {"storm", TAVRO_STORM_TEST, "Seeds/Storm.*", bench::pick(120, 1)},
    {"boot-storm", TAVRO_BOOT_STORM_TEST, "Seeds/BootStorm.*", bench::pick(40, 1)},
    {"door-storm", TAVRO_DOOR_STORM_TEST, "Seeds/DoorStorm.*", bench::pick(120, 1)},
};
constexpr int kAtOnce = 4;

uint32_t first_seed() {
  const char* s = std::getenv("TAVRO_STORM_SEED");
  return s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 0)) : 1;
}

struct Child {
  pid_t pid;
  uint32_t seed;
  std::string log;
  int64_t began;
};

// The test binary for one seed, its output into a log of its own.
Child start(const Storm& s, uint32_t seed, int slot) {
  Child c{0, seed,
          "/tmp/tavro-" + std::string(s.name) + "-" + std::to_string(getpid()) + "-" + std::to_string(seed) + ".log",
          sim::monotonic_ns()};
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    if (v.rfind("TAVRO_STORM_SEED=", 0) != 0 && v.rfind("TAVRO_HOST_CPU=", 0) != 0) env.push_back(v);
  }
  env.push_back("TAVRO_STORM_SEED=" + std::to_string(seed));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  env.push_back("TAVRO_HOST_CPU=" + std::to_string(cpus > 0 ? slot % cpus : 0));
  std::vector<char*> envp;
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + s.filter;
  char* argv[] = {const_cast<char*>(s.binary), filter.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  int rc = posix_spawn(&c.pid, s.binary, &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  bench::check(rc == 0, "cannot start %s: %s", s.binary, std::strerror(rc));
  return c;
}

// Waits for one child and answers how long its storm took; a failed storm ends the run, and
// the storms still running with it.
double finish(const Storm& s, std::vector<Child>* running) {
  int status = 0;
  pid_t pid = 0;
  bench::wait_for([&] { return (pid = waitpid(-1, &status, WNOHANG)) != 0; }, "a storm's end");
  bench::check(pid > 0, "waitpid: %s", std::strerror(errno));
  for (size_t i = 0; i < running->size(); i++) {
    Child c = (*running)[i];
    if (c.pid != pid) continue;
    running->erase(running->begin() + static_cast<long>(i));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      for (const Child& other : *running) {
        kill(other.pid, SIGKILL);
        waitpid(other.pid, nullptr, 0);
        unlink(other.log.c_str());
      }
      bench::fail("%s seed %u failed (status %#x); its output is in %s; repeat it with "
                  "TAVRO_STORM_SEED=%u %s --gtest_filter='%s'",
                  s.name, c.seed, status, c.log.c_str(), c.seed, s.binary, s.filter);
    }
    unlink(c.log.c_str());
    return static_cast<double>(sim::monotonic_ns() - c.began) / 1e9;
  }
  bench::fail("waitpid answered %d, which is no storm of this run", pid);
}

}  // namespace

int main() {
  const uint32_t first = first_seed();
  for (const Storm& s : kStorms) {
    std::vector<Child> running;
    double seconds = 0;
    for (int i = 0; i < s.seeds; i++) {
      if (running.size() == kAtOnce) seconds += finish(s, &running);
      running.push_back(start(s, first + static_cast<uint32_t>(i), i));
    }
    while (!running.empty()) seconds += finish(s, &running);
    std::printf("%s-seeds: %d seeds from %u\n", s.name, s.seeds, first);
    std::printf("%s-time: %.2f s per storm, up to %d at once\n", s.name, seconds / s.seeds, kAtOnce);
  }
  return 0;
}
