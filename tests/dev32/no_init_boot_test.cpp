// The sample installation booted without its sbin\init: the root mounts, every default init
// candidate fails with ENOENT and the boot ends in the "No init found" panic, after which OS/2
// completes its INIT, reaches INIT COMPLETE and shuts down in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "tests/dev32/booted_image.h"

namespace {

using booted_image::image_var;

constexpr uint32_t kExecInit = 0x0002, kPanic = 0x0200, kRootReady = 0x1000;
constexpr uint32_t kDosExecPgm = 144;

class NoInitBoot : public booted_image::Boot {
 protected:
  std::string log() { return read("LOG/TAVRO32.LOG"); }
  bool completed() { return log().find("OS2: InitComplete reached") != std::string::npos; }
};

TEST_F(NoInitBoot, EveryCandidateFailsWithEnoentThenNoInitPanicsAndOs2ShutsDownInOrder) {
  with_daemon();
  booted_image::fs::copy_file(TAVRO_SAMPLE_DIR "/TAVRO/boot/boot", root / "TAVRO" / "boot" / "boot",
                              booted_image::fs::copy_options::overwrite_existing);
  std::atomic<int> output{0};
  before_config = [&] { os2->on_program_output = [&](const std::string&) { output++; }; };
  boot("");
  ASSERT_TRUE(until([&] { return completed(); }, 30000)) << log();
  std::string text = log();
  size_t at = 0;
  for (const char* line : {"VFS: Mounted root (zavfs filesystem).\n", "Warning: unable to open an initial console.\n",
                           "<0>**** PANIC! ****\n", "No init found.  Try passing init= option to kernel.",
                           "\nTrying to continue system startup\n", "OS2: InitComplete reached"}) {
    size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << "missing after offset " << at << ": " << line << "\n" << text;
    at = next + std::string(line).size();
  }
  // The last candidate's failure is kept: no file at any of the paths. Nothing was started.
  EXPECT_EQ(image_var<int32_t>("_ZN5tavro5errnoE"), 2);
  EXPECT_EQ(text.find("DosExecPgm("), std::string::npos) << text;
  uint32_t state = image_var<uint32_t>("_ZN5tavro11qv_sysstateE");
  EXPECT_EQ(state & (kRootReady | kExecInit | kPanic), kRootReady | kExecInit | kPanic) << std::hex << state;

  config->shutdown();
  config.reset();
  EXPECT_EQ(output.load(), 0) << "no program wrote a line";
  std::vector<std::string> main_requests;
  {
    std::lock_guard g(lock);
    EXPECT_EQ(std::count(daemon_commands.begin(), daemon_commands.end(), kDosExecPgm), 0);
    for (const Request& r : seen)
      if (r.device == "TAVRO32$") main_requests.push_back(std::to_string(r.command) + ":" + std::to_string(r.status));
  }
  auto req = [](uint8_t command) { return std::to_string(command) + ":" + std::to_string(0x0100); };
  EXPECT_EQ(main_requests, (std::vector<std::string>{req(tavro::CMDInit), req(tavro::CMDInitComplete),
                                                     req(tavro::CMDShutdown), req(tavro::CMDShutdown)}));
}

}  // namespace
