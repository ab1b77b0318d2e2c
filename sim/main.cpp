// tavro-machine: boots the simulated OS/2 machine with an installation folder holding
// TAVRO32.SYS, and shows what the driver did: the image it loaded, the text screen and the log.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/machine.h"
#include "sim/screen.h"

namespace {

void usage() {
  std::fprintf(stderr, "usage: tavro-machine --root DIR [--memory MB] [--clock FACTOR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  sim::MachineConfig config;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--memory" && i + 1 < argc) {
      config.memory_mb = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--clock" && i + 1 < argc) {
      config.clock_factor = std::stod(argv[++i]);
    } else {
      usage();
      return 2;
    }
  }
  if (root.empty()) {
    usage();
    return 2;
  }

  sim::Machine machine(config);
  std::printf("OS/2 machine: %u MB memory, clock x%g\n", config.memory_mb, config.clock_factor);
  sim::LoadedImage image;
  std::string error;
  if (!machine.load_image(root + "/TAVRO32.SYS", &image, &error)) {
    std::fprintf(stderr, "boot failed: %s\n", error.c_str());
    return 1;
  }
  std::printf("TAVRO32.SYS loaded at %#x-%#x (%u bytes on disk), %u imports resolved\n",
              image.start, image.end, image.file_size, image.imports);
  std::printf("  16-bit data object %#x-%#x, 16-bit code object %#x-%#x\n",
              image.header->data16_start, image.header->data16_end,
              image.header->text16_start, image.header->text16_end);

  std::string screen = machine.screen().render();
  while (screen.size() >= 2 && screen[screen.size() - 1] == '\n' && screen[screen.size() - 2] == '\n')
    screen.pop_back();
  if (screen == "\n") screen = "(blank)\n";
  std::printf("--- screen ---\n%s--- end of screen ---\n", screen.c_str());
  std::printf("--- log ---\n(no log yet: the driver's initialisation is not built)\n");
  return 0;
}
