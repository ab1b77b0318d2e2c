// The driver image booted from a DEVICE= line in a machine of its own: the installation on a
// drive of its own, the image's variables by symbol, the log, the screen and the requests the
// devices saw. The test target defines TAVRO_IMAGE_PATH and TAVRO_SAMPLE_DIR.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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
  }
  void with_daemon() { fs::copy_file(TAVRO_SAMPLE_DIR "/TAVRO/TAVROD.EXE", root / "TAVRO" / "TAVROD.EXE"); }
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
    mc.clock_factor = 20;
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
  uint16_t main_init_status() {
    std::lock_guard g(lock);
    return main_init;
  }

  sim::MachineConfig faults;  // the fault switches a test sets before boot()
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
  sim::Os2::DaemonAnswers daemon_answers;  // what the machine's daemon answers instead, from boot()
  struct Request {
    std::string device;
    uint8_t command;
    uint16_t status;
  };
  std::vector<Request> seen;  // every request the devices answered, in order
};

}  // namespace booted_image
