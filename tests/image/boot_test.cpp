// The driver image booted from a DEVICE= line: its INIT runs the seven phases through the
// helper device, stays pending while the phase counter is 0xFF, and completes when the Linux
// side lets OS/2 go on (here the test plays that part by clearing the counter).
#include <elf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "os2/reqpkt.h"
#include "sim/drives/drives.h"
#include "sim/drives/eastore.h"
#include "sim/machine.h"
#include "sim/os2/config.h"
#include "sim/os2/devices.h"
#include "sim/os2/loader.h"
#include "sim/os2/os2api.h"

namespace fs = std::filesystem;

namespace {


struct Request {
  std::string device;
  uint8_t command;
  uint16_t status;
};

class BootedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(testing::TempDir()) / ("boot-" + std::to_string(getpid()));
    sim::remove_drive_root(root.string());
    fs::create_directories(root / "TAVRO");
    fs::copy_file(TAVRO_IMAGE_PATH, root / "TAVRO" / "TAVRO32.SYS");
    fs::copy_file(TAVRO_SAMPLE_DIR "/TAVRO/TAVROD.EXE", root / "TAVRO" / "TAVROD.EXE");
    sim::MachineConfig mc;
    mc.clock_factor = 20;
    machine = std::make_unique<sim::Machine>(mc);
    os2 = std::make_unique<sim::Os2>(*machine);
    os2->drives().map('C', root.string());
    os2->drives().set_default_drive('C');
    os2->devices().on_request = [this](const sim::Device& d, uint8_t command, uint16_t status) {
      std::lock_guard g(lock);
      requests.push_back({std::string(d.hdr()->name, 8), command, status});
    };
    config = std::make_unique<sim::Config>(*os2);
  }
  void TearDown() override {
    // The loader's and the driver's threads use the configuration and the OS/2 until they end.
    machine->stop();
    config.reset();
    os2.reset();
    machine.reset();
    sim::remove_drive_root(root.string());
  }
  int count(const std::string& device, uint8_t command, uint16_t status) {
    std::lock_guard g(lock);
    int n = 0;
    for (auto& r : requests) n += r.device == device && r.command == command && r.status == status;
    return n;
  }

  fs::path root;
  std::unique_ptr<sim::Machine> machine;
  std::unique_ptr<sim::Os2> os2;
  std::unique_ptr<sim::Config> config;
  std::mutex lock;
  std::vector<Request> requests;
};

TEST_F(BootedImage, InitRunsSevenPhasesStaysPendingAndCompletesWhenReleased) {
  auto* init_count = reinterpret_cast<volatile uint16_t*>(sim::image_symbol_address(TAVRO_IMAGE_PATH, "INIT_COUNT"));
  ASSERT_NE(init_count, nullptr);
  config->start("DEVICE=C:\\TAVRO\\TAVRO32.SYS /V\r\n");
  // Bounds far above any real wait: a loaded host only makes them slower.
  for (int i = 0; i < 2400 && count("TAVROH$ ", tavro::CMDOpen, 0x0100) < 7; i++) config->wait(50);
  EXPECT_EQ(count("TAVROH$ ", tavro::CMDOpen, 0x0100), 7);
  EXPECT_FALSE(config->wait(300)) << "the main device's INIT must stay pending";
  EXPECT_EQ(*init_count, 0xFF);
  EXPECT_EQ(count("TAVRO32$", tavro::CMDInit, 0x0100), 0);

  *init_count = 0;  // what continuing OS/2's start-up does
  EXPECT_TRUE(config->wait(120000));
  EXPECT_EQ(count("TAVRO32$", tavro::CMDInit, 0x0100), 1);
  EXPECT_EQ(count("TAVRO32$", tavro::CMDInitComplete, 0x0100), 1);
  config->shutdown();
  EXPECT_EQ(count("TAVRO32$", tavro::CMDShutdown, 0x0100), 2);
}

}  // namespace
