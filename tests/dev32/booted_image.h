// The driver image booted from a DEVICE= line in a machine of its own: the installation on a
// drive of its own, the image's variables by symbol, the log, the screen and the requests the
// devices saw; programs the machine starts once the system is up; and boots of one drive one
// after another, each in a child process of its own. The test target defines TAVRO_IMAGE_PATH
// and TAVRO_SAMPLE_DIR.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os2/reqpkt.h"
#include "sim/drives/drives.h"
#include "sim/drives/eastore.h"
#include "sim/machine.h"
#include "sim/os2/config.h"
#include "sim/os2/devices.h"
#include "sim/os2/loader.h"
#include "sim/os2/os2api.h"
#include "sim/os2/screen.h"
#include "sim/programs/door.h"
#include "sim/programs/programs.h"
#include "tests/dev32/syscall_numbers.h"

namespace booted_image {

namespace fs = std::filesystem;

inline uint32_t image_symbol(const char* name) { return sim::image_symbol_address(TAVRO_IMAGE_PATH, name); }

template <typename T>
inline volatile T& image_var(const char* mangled) {
  uint32_t a = image_symbol(mangled);
  EXPECT_NE(a, 0u) << mangled;
  return *reinterpret_cast<volatile T*>(a);
}

inline std::string image_text(const char* mangled) { return reinterpret_cast<const char*>(image_symbol(mangled)); }

// What a boot in a child process sends back: its failures, as gtest reports them there, and
// the notes its body makes.
namespace child {
inline int& channel() {
  static int fd = -1;
  return fd;
}
inline std::mutex& channel_lock() {
  static std::mutex m;
  return m;
}
// One record: its kind ('F' a failure: file, line and message on lines of their own; 'N' a
// note), its length, its bytes.
inline void send(char kind, const std::string& text) {
  std::lock_guard g(channel_lock());
  uint32_t n = static_cast<uint32_t>(text.size());
  std::string record = std::string(1, kind) + std::string(reinterpret_cast<const char*>(&n), 4) + text;
  for (size_t at = 0; at < record.size();) {
    ssize_t w = write(channel(), record.data() + at, record.size() - at);
    if (w <= 0) return;
    at += static_cast<size_t>(w);
  }
}
class Relay : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (r.failed())
      send('F', std::string(r.file_name() ? r.file_name() : "?") + "\n" + std::to_string(r.line_number()) + "\n" +
                    r.message());
  }
};
}  // namespace child

// A boot in a child process: its exit status and its notes.
struct ChildBoot {
  int status = -1;  // as waitpid gives it; -1 when it was not started
  std::vector<std::string> notes;
  bool ended() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  // The crash switch ended it.
  bool crashed() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == sim::Os2::kCrashStatus; }
};

class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("init-" + std::to_string(getpid()));
    sim::remove_drive_root(root.string());
    fs::create_directories(root / "TAVRO" / "boot");
    fs::create_directories(root / "LOG");
    fs::copy_file(TAVRO_IMAGE_PATH, root / "TAVRO" / "TAVRO32.SYS");
  }
  void TearDown() override {
    if (config) config->shutdown();
    // The loader's and the driver's threads use the configuration and the OS/2 until they end.
    if (machine) machine->stop();
    config.reset();
    os2.reset();
    machine.reset();
    sim::remove_drive_root(root.string());
    for (const fs::path& k : kept) sim::remove_drive_root(k.string());
  }
  void with_daemon() { fs::copy_file(TAVRO_SAMPLE_DIR "/TAVRO/TAVROD.EXE", root / "TAVRO" / "TAVROD.EXE"); }
  // The whole sample installation beside the image: the daemon, the boot script, the init
  // program.
  void with_sample() {
    fs::copy(TAVRO_SAMPLE_DIR "/TAVRO", root / "TAVRO", fs::copy_options::recursive | fs::copy_options::skip_existing);
  }
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  std::string read(const fs::path& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void boot(const std::string& options, std::vector<std::string> env = {"LOGFILES=C:\\LOG"}) {
    sim::MachineConfig mc = faults;
    mc.clock_factor = clock_factor;
    machine = std::make_unique<sim::Machine>(mc);
    os2 = std::make_unique<sim::Os2>(*machine, with_resource_manager);
    os2->drives().map('C', root.string());
    os2->drives().set_default_drive('C');
    os2->set_environment(env);
    os2->daemon_answers = daemon_answers;
    os2->devices().on_request = [this](const sim::Device& d, uint8_t command, uint16_t status) {
      std::lock_guard g(lock);
      requests++;
      seen.push_back({std::string(d.hdr()->name, 8), command, status});
      if (std::string(d.hdr()->name, 8) == "TAVRO32$" && command == tavro::CMDInit) main_init = status;
    };
    os2->on_program_output = [this](const std::string& l) {
      std::lock_guard g(lock);
      program_lines.push_back(l);
    };
    os2->on_daemon_command = [this](uint32_t cmd) {
      std::string now = machine->screen().render();
      std::lock_guard g(lock);
      daemon_commands.push_back(cmd);
      screens.push_back(std::move(now));
    };
    config = std::make_unique<sim::Config>(*os2);
    if (before_config) before_config();
    config->start("DEVICE=C:\\TAVRO\\TAVRO32.SYS" + options + "\r\n");
    // The image's variables can be read once it is mapped: the first request comes after.
    ASSERT_TRUE(until([&] {
      std::lock_guard g(lock);
      return requests > 0;
    }));
  }
  // Waits (host time) until what the predicate looks for is there.
  bool until(const std::function<bool()>& done, int ms = 8000) {
    for (int i = 0; i < ms / 20; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  bool log_has(const std::string& text) { return read("LOG/TAVRO32.LOG").find(text) != std::string::npos; }
  // The boot task has entered start_kernel: the kernel is marked as started and its banner is
  // in the log.
  bool kernel_started() {
    return (image_var<uint32_t>("_ZN5tavro11qv_sysstateE") & 0x0001u) && log_has("Norvex version 0.9 (");
  }
  std::string screen() { return machine->screen().render(); }
  // The screen as the daemon's first command after `cmd` found it ("" before it came): the
  // driver waits for the answer meanwhile, so the screen holds still there, while the live
  // one scrolls on.
  std::string screen_after_command(uint32_t cmd) {
    std::lock_guard g(lock);
    for (size_t i = 0; i + 1 < daemon_commands.size(); i++)
      if (daemon_commands[i] == cmd) return screens[i + 1];
    return "";
  }
  uint16_t init_count() { return image_var<uint16_t>("INIT_COUNT"); }

  // ---- the booted system and its programs ----

  bool init_complete() { return log_has("OS2: InitComplete reached"); }
  // The lines of the init program (process 1's "init[PID]: "), without that name.
  std::vector<std::string> init_lines() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (const std::string& l : program_lines)
      if (l.rfind("init[", 0) == 0 && l.find("]: ") != std::string::npos) out.push_back(l.substr(l.find("]: ") + 3));
    return out;
  }
  bool init_printed(const std::string& line) {
    std::vector<std::string> lines = init_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Boots and waits until OS/2 has completed INIT and the init program waits for the shutdown.
  bool boot_to_init(const std::string& options = "") {
    boot(options);
    return until([&] { return init_complete() && init_printed("initialisation finished, waiting for shutdown"); },
                 kBootBound);
  }
  // OS/2's shutdown, and the init program's last line after it.
  bool shut_down() {
    config->shutdown();
    return until([&] { return init_printed("shutdown"); }, kBootBound);
  }

  // A program the machine starts (as OS/2 starts a detached program): the built-in `name`
  // behind the program file C:\BIN\NAME.EXE. Its pid, 0 when it did not start.
  uint16_t start_program(const std::string& name, sim::ProgramMain main) {
    std::string file = name;
    for (char& c : file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write("BIN/" + file + ".EXE", "MZ tavro-program " + name + "\r\n");
    os2->programs().register_builtin(name, std::move(main));
    sim::ResultCodes rc;
    std::string path = "C:\\BIN\\" + file + ".EXE";
    if (sim::Os2Api(*os2, 1).DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, path.c_str()) != 0) return 0;
    return static_cast<uint16_t>(rc.codeTerminate);
  }
  // The same, until it ends: its exit code, or -1.
  int run_program(const std::string& name, sim::ProgramMain main) {
    uint16_t pid = start_program(name, std::move(main));
    uint32_t code = 0;
    return pid && os2->programs().wait(pid, &code) ? static_cast<int>(code) : -1;
  }
  // The program file /bin/NAME of a captured test program (run_captured() makes it too).
  void install_captured(const std::string& name) { write("TAVRO/bin/" + name, "MZ tavro-program " + name + "\r\n"); }
  // A test program that runs captured, as a Linux process of its own: the built-in `name`
  // behind the file /bin/NAME of the root, which a program the machine starts executes through
  // the door (its call's task becomes the new program's). Returns once the execve has handed
  // the task over: a flag that turns true when main has returned; null, with a failure, when
  // the execve failed.
  std::shared_ptr<std::atomic<bool>> start_captured(const std::string& name, sim::ProgramMain main) {
    install_captured(name);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    os2->programs().register_builtin(name, [main = std::move(main), ended](sim::ProgramContext& ctx) {
      int code = main(ctx);
      *ended = true;
      return code;
    });
    long answer = 0;
    bool replaced = false;
    int code = run_program("exec-" + name, [&](sim::ProgramContext& ctx) {
      sim::Door d(ctx);
      std::string path = "/bin/" + name;
      auto* file = static_cast<char*>(ctx.alloc(static_cast<uint32_t>(path.size() + 1)));
      auto* argv = static_cast<uint32_t*>(ctx.alloc(8));
      if (!file || !argv) return 1;
      std::memcpy(file, path.c_str(), path.size() + 1);
      argv[0] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(file));
      argv[1] = 0;
      answer = d.call(nr::sys_execve, {argv[0], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(argv)), 0});
      replaced = d.replaced();
      return 0;
    });
    if (code != 0 || !replaced) {
      ADD_FAILURE() << "the execve of /bin/" << name << " answered " << answer << " (exit code " << code << ")";
      return nullptr;
    }
    return ended;
  }
  // The same, waiting until main has returned; false, with a failure, when it never ran or did
  // not end within the bound.
  bool run_captured(const std::string& name, sim::ProgramMain main) {
    return ended_in_time(name, start_captured(name, std::move(main)));
  }
  // Waits for a program start_captured() started; false, with a failure, when it did not
  // start or did not end within the bound.
  bool ended_in_time(const std::string& name, const std::shared_ptr<std::atomic<bool>>& ended) {
    if (!ended) return false;
    if (!until([&] { return ended->load(); }, kBootBound)) {
      ADD_FAILURE() << "/bin/" << name << " did not end";
      return false;
    }
    return true;
  }

  // ---- boots one after another over the kept drive ----

  // body in a child process forked now, from a process that never boots (the image lives once
  // in a process): it boots and checks as a test body does, its failures count as this test's,
  // and its notes come back. Waits until the child ends, killing it after bound_ms.
  ChildBoot in_child(const std::function<void()>& body, int bound_ms = 4 * kBootBound) {
    ChildBoot result;
    if (machine) {
      ADD_FAILURE() << "a boot in a child process from a process that has booted";
      return result;
    }
    int p[2];
    if (pipe(p) != 0) {
      ADD_FAILURE() << "no pipe";
      return result;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      child::channel() = p[1];
      ::testing::UnitTest::GetInstance()->listeners().Append(new child::Relay);
      // Nothing may leave the body: gtest would go on with the next test in the child.
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the body threw " << e.what();
      } catch (...) {
        ADD_FAILURE() << "the body threw";
      }
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    }
    close(p[1]);
    std::string bytes;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd f = {p[0], POLLIN, 0};
      if (left <= 0 || poll(&f, 1, left) == 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << "the boot in a child process did not end within " << bound_ms << " ms";
        break;
      }
      char buf[4096];
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    waitpid(pid, &result.status, 0);
    for (size_t at = 0; at + 5 <= bytes.size();) {
      uint32_t n;
      std::memcpy(&n, bytes.data() + at + 1, 4);
      std::string text = bytes.substr(at + 5, n);
      if (bytes[at] == 'N') {
        result.notes.push_back(text);
      } else {
        size_t a = text.find('\n'), b = text.find('\n', a + 1);
        std::string file = text.substr(0, a);
        ADD_FAILURE_AT(file.c_str(), std::atoi(text.substr(a + 1, b - a - 1).c_str()))
            << "in the boot of a child process:\n" << text.substr(b + 1);
      }
      at += 5 + n;
    }
    return result;
  }
  // From a boot in a child process: a note that comes back with its result.
  static void note(const std::string& text) { child::send('N', text); }

  // ---- the drive as the host sees it ----

  // A copy of the drive as it is now (its tree and side file), which the test's end removes.
  fs::path keep_drive(const std::string& name) {
    fs::path to = root.string() + "-" + name;
    sim::remove_drive_root(to.string());
    fs::copy(root, to, fs::copy_options::recursive);
    copy_side_file(root, to);
    kept.push_back(to);
    return to;
  }
  // The drive as a copy kept it.
  void restore_drive(const fs::path& from) {
    sim::remove_drive_root(root.string());
    fs::copy(from, root, fs::copy_options::recursive);
    copy_side_file(from, root);
  }
  static void copy_side_file(const fs::path& from, const fs::path& to) {
    fs::path side = sim::MetaStore::side_file(from.string());
    if (fs::exists(side)) fs::copy_file(side, sim::MetaStore::side_file(to.string()), fs::copy_options::overwrite_existing);
  }

  // Every file and directory below a directory of the drive ("TAVRO"): its path from there
  // ('/'-separated, a directory's ending in '/') and a file's bytes, or for a large one (the
  // image) its size and a hash of its bytes: beside the machine's memory the host's is short.
  std::map<std::string, std::string> tree(const fs::path& rel = "TAVRO") {
    constexpr uintmax_t kWhole = 64 * 1024;
    std::map<std::string, std::string> out;
    fs::path top = root / rel;
    if (!fs::exists(top)) return out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
      std::string name = fs::relative(e.path(), top).generic_string();
      if (e.is_directory())
        out[name + "/"] = "";
      else if (e.file_size() <= kWhole)
        out[name] = read_host(e.path());
      else
        out[name] = "(" + std::to_string(e.file_size()) + " bytes, hash " + std::to_string(hash_of(e.path())) + ")";
    }
    return out;
  }
  // FNV-1a of a host file's bytes, read a block at a time.
  static uint64_t hash_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    uint64_t h = 14695981039346656037ull;
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); i++) h = (h ^ static_cast<unsigned char>(block[i])) * 1099511628211ull;
      if (!in) break;
    }
    return h;
  }
  // The names of a directory of the drive, sorted byte by byte.
  std::vector<std::string> names_in(const fs::path& rel) {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(root / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the side file holds of an object of drive C ("C:\\TAVRO\\X"), read afresh from it:
  // its record, or the defaults OS/2 would show without one.
  sim::Meta side_record(const std::string& os2_path) {
    sim::Drives drives;
    drives.map('C', root.string());
    sim::MetaStore store(drives);
    sim::ResolvedPath p;
    if (drives.resolve(os2_path, &p) != 0) return {};
    return store.record(sim::MetaStore::key_of(p), p.host);
  }
  // An EA of a record ("" for none).
  static std::string ea(const sim::Meta& m, const std::string& name) {
    for (const sim::Ea& e : m.eas)
      if (strcasecmp(e.name.c_str(), name.c_str()) == 0) return e.value;
    return "";
  }
  std::string side_file() { return read_host(sim::MetaStore::side_file(root.string())); }
  // The side file's records (one a line, the key first in hexadecimal) but those of objects
  // whose key begins with `prefix` ("C:\\LOG\\").
  std::string side_file_but(const std::string& prefix) { return side_file_but(std::vector<std::string>{prefix}); }
  // The same, but those whose key begins with any of the prefixes.
  std::string side_file_but(const std::vector<std::string>& prefixes) {
    std::istringstream in(side_file());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      std::string key;
      for (size_t i = 0; i + 1 < line.size() && line[i] != ' '; i += 2)
        key += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return key.rfind(p, 0) == 0; }))
        out += line + "\n";
    }
    return out;
  }
  static std::string read_host(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The bound of every wait on a boot's progress: far above any real one.
  static constexpr int kBootBound = 30000;
  uint16_t main_init_status() {
    std::lock_guard g(lock);
    return main_init;
  }

  sim::MachineConfig faults;  // the fault switches a test sets before boot()
  // The machine's clock against the host's. A test that starts programs after the boot runs it
  // at the host's speed: a started program then has the loader's five seconds to come for its
  // task however loaded the host is.
  double clock_factor = 20;
  std::function<void()> before_config;  // run once the system exists, before CONFIG.SYS
  bool with_resource_manager = true;
  fs::path root;
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::Os2> os2;
  std::unique_ptr<sim::Config> config;
  std::mutex lock;
  uint16_t main_init = 0;
  int requests = 0;
  std::vector<uint32_t> daemon_commands;
  std::vector<std::string> screens;  // the screen as each daemon command found it
  std::vector<std::string> program_lines;  // the programs' standard output, as it came
  std::vector<fs::path> kept;  // copies of the drive keep_drive() made
  sim::Os2::DaemonAnswers daemon_answers;  // what the machine's daemon answers instead, from boot()
  struct Request {
    std::string device;
    uint8_t command;
    uint16_t status;
  };
  std::vector<Request> seen;  // every request the devices answered, in order
};

}  // namespace booted_image
