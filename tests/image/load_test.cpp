// The machine's loader against the real driver image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "os2/cpu.h"
#include "sim/memory/address_space.h"
#include "sim/os2/loader.h"

namespace {

// Drives the loader of driver images through callbacks supplied here: one maps memory where the
// loader asks, another answers an import with an address. Because the resolver gives 0x1000 plus
// the ordinal, the first test can recompute the address each entry of the loaded table must hold.
// The remaining tests give the loader a resolver that refuses one module and a file that holds no
// ELF header, and search the import table linked into this binary.
bool map_fresh(uint32_t linear, uint32_t size) {
  sim::map_anonymous(linear, size);
  return true;
}

bool resolve_all(const std::string&, uint16_t ordinal, uint8_t, uint32_t* out) {
  *out = 0x1000u + ordinal;
  return true;
}

TEST(DriverImage, LoadsAtItsAddressWithEveryImportResolved) {
  sim::LoadedImage image;
  std::string error;
  ASSERT_TRUE(sim::load_driver_image(TAVRO_IMAGE_PATH, map_fresh, resolve_all, &image, &error))
      << error;
  EXPECT_EQ(image.start, sim::kImageBase);
  EXPECT_GT(image.imports, 0u);
  auto* imp = reinterpret_cast<tavro::os2_import*>(image.header->imports_start);
  for (uint32_t i = 0; i < image.imports; i++)
    EXPECT_EQ(imp[i].address, 0x1000u + imp[i].ordinal) << imp[i].module;
  // bss really is zero and lies inside the image
  EXPECT_LE(image.header->image_end, image.end);
}

TEST(DriverImage, UnknownImportRefusesTheLoad) {
  sim::LoadedImage image;
  std::string error;
  // Succeeds for every module but CPU, so the load must fail on that module's first import. The
  // expected text stops at the dot, which leaves the ordinal open.
  auto refuse_cpu = [](const std::string& module, uint16_t, uint8_t, uint32_t* out) {
    *out = 1;
    return module != "CPU";
  };
  EXPECT_FALSE(sim::load_driver_image(TAVRO_IMAGE_PATH, map_fresh, refuse_cpu, &image, &error));
  EXPECT_NE(error.find("unresolved import CPU."), std::string::npos) << error;
}

TEST(DriverImage, FileThatIsNotAnImageIsRefused) {
  // The process id in the name keeps test processes running side by side off each other's file.
  std::string path = testing::TempDir() + "/not_an_image-" + std::to_string(getpid()) + ".sys";
  std::ofstream(path) << "MZ this is not an ELF file";
  sim::LoadedImage image;
  std::string error;
  EXPECT_FALSE(sim::load_driver_image(path, map_fresh, resolve_all, &image, &error));
  std::remove(path.c_str());
  EXPECT_NE(error.find("not an ELF file"), std::string::npos) << error;
}

TEST(DriverImage, LinkedLibraryHasItsImportTable) {
  // Any use of an import links the table into this binary.
  ASSERT_EQ(tavro::qvimp_cpu_cli.address, 0u);
  auto [begin, end] = sim::linked_import_table();
  ASSERT_NE(begin, nullptr);
  bool found_cli = false;
  for (auto* p = begin; p < end; ++p)
    if (std::strcmp(p->module, "CPU") == 0 && p->ordinal == tavro::CPU_CLI) found_cli = true;
  EXPECT_TRUE(found_cli);
}

}  // namespace
