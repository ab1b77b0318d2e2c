// Names of addresses for traces and addresses of names: kernel code (no names of its own),
// module code and data, the init area, names longer than the room, look-ups by "mod:sym",
// what counts as code, and the symbol numbering over the loaded modules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/linux/kernel/module_fixture.h"

#include "asm/sections.h"
#include "linux/elf.h"
#include "linux/extable.h"
#include "linux/slab.h"

namespace {

using namespace tavro;
using module_fixture::Image;
using module_fixture::Modules;

class Kallsyms : public Modules {
 protected:
  // What __print_symbol prints of addr with the format "%s\n".
  std::string printed(unsigned long addr) {
    qv_printk_clear();
    run([addr] { __print_symbol("%s\n", addr); });
    return log();
  }
};

std::string format(const char* fmt, unsigned long a, unsigned long b) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

// The size a module symbol is reported with: up to the next named symbol of its section in
// the object, else to code_end (the end of its section: .text is the only code of the test
// modules' core areas, .init.text of their init areas).
unsigned long size_in(Image& im, const char* symbol, unsigned long code_end_offset) {
  const module_image::Elf32_Sym* s = im.symbol(symbol);
  unsigned long next = code_end_offset;
  for (u32 i = 1; i < im.symbol_count(); i++) {
    const module_image::Elf32_Sym& o = im.symbols()[i];
    if (o.st_shndx == s->st_shndx && o.st_value > s->st_value && *im.symbol_name(i) && o.st_value < next)
      next = o.st_value;
  }
  return next - s->st_value;
}

TEST_F(Kallsyms, KernelCodeHasTheEmptyNameAndEverythingElseItsNumber) {
  unsigned long kernel = reinterpret_cast<unsigned long>(&kfree);
  EXPECT_EQ(printed(kernel), format("+%#lx/%#lx\n", kernel, reinterpret_cast<unsigned long>(_etext)));
  EXPECT_EQ(printed(0x10), "0x10\n");
  unsigned long init = reinterpret_cast<unsigned long>(_sinittext) + 4;
  EXPECT_EQ(printed(init), format("+%#lx/%#lx\n", init, reinterpret_cast<unsigned long>(_einittext)));
}

TEST_F(Kallsyms, ModuleCodeIsNamedWithItsModule) {
  ASSERT_EQ(load("tm_base"), 0);
  Image im = Image::read("tm_base");
  module* base = find_module("tm_base");
  unsigned long add = kallsyms_lookup_name("tm_base:tm_add");
  ASSERT_NE(add, 0u);
  unsigned long size = size_in(im, "tm_add", im.section(".text")->sh_size);
  EXPECT_EQ(printed(add + 3), format("tm_add+0x3/%#lx [tm_base]\n", size, 0));
  EXPECT_EQ(printed(reinterpret_cast<unsigned long>(base->module_core) + base->core_size + 0x1000),
            format("%#lx\n", reinterpret_cast<unsigned long>(base->module_core) + base->core_size + 0x1000, 0));
}

TEST_F(Kallsyms, AnInitNamesItselfThroughTheInitArea) {
  ASSERT_EQ(load("tm_selfprint"), 0);
  Image im = Image::read("tm_selfprint");
  unsigned long size = size_in(im, "tm_base_init", im.section(".init.text")->sh_size);
  EXPECT_EQ(log(), format("self: tm_base_init+0x1/%#lx [tm_selfprint]\n", size, 0));
}

TEST_F(Kallsyms, ALongNameIsCutToTheRoom) {
  ASSERT_EQ(load("tm_base"), 0);
  ASSERT_EQ(load("tm_longname"), 0);
  module* mod = find_module("tm_longname");
  unsigned long at = value_of<unsigned long>("tm_longname:tm_long_address");
  ASSERT_NE(at, 0u);
  Image im = Image::read("tm_longname");
  std::string name(300, 'a');
  ASSERT_EQ(kallsyms_lookup_name(("tm_longname:" + name).c_str()), at);
  unsigned long size = size_in(im, name.c_str(), im.section(".text")->sh_size);
  EXPECT_EQ(printed(at + 2), std::string(127, 'a') + format("+0x2/%#lx [tm_longname]\n", size, 0));
  char namebuf[KSYM_NAME_LEN + 1];
  unsigned long value = 0;
  char type = 0;
  u32 first = 0;
  while (std::string(mod->strtab + mod->symtab[first].st_name) != name) first++;
  module* owner = nullptr;
  run([&] { owner = module_get_kallsym(first, &value, &type, namebuf); });
  EXPECT_EQ(owner, mod);
  EXPECT_EQ(std::string(namebuf), std::string(127, 'a'));
  EXPECT_EQ(type, 't');
}

TEST_F(Kallsyms, NamesAreLookedUpNewestFirstOrInTheModuleNamed) {
  ASSERT_EQ(load("tm_base"), 0);
  ASSERT_EQ(load("tm_user"), 0);
  module* base = find_module("tm_base");
  module* user = find_module("tm_user");
  // Read-only texts: the look-up must not write into the name.
  unsigned long counter = kallsyms_lookup_name("tm_base:tm_counter");
  EXPECT_TRUE(counter >= reinterpret_cast<unsigned long>(base->module_core) &&
              counter < reinterpret_cast<unsigned long>(base->module_core) + base->core_size);
  EXPECT_EQ(*reinterpret_cast<int*>(counter), 1001);
  EXPECT_EQ(kallsyms_lookup_name("tm_user:tm_counter"), 0u);
  EXPECT_EQ(kallsyms_lookup_name("tm_bas:tm_counter"), 0u);
  EXPECT_EQ(kallsyms_lookup_name("tm_base_:tm_counter"), 0u);
  unsigned long block = kallsyms_lookup_name("tm_block");
  EXPECT_EQ(block, kallsyms_lookup_name("tm_user:tm_block"));
  EXPECT_NE(block, kallsyms_lookup_name("tm_base:tm_block"));
  EXPECT_EQ(kallsyms_lookup_name("tm_nowhere"), 0u);

  // Numbered over the modules in list order: tm_user's symbols, then tm_base's.
  char namebuf[KSYM_NAME_LEN + 1];
  unsigned long value = 0;
  char type = 0;
  module* first = nullptr;
  module* second = nullptr;
  module* past = nullptr;
  u32 k = 5;
  run([&] {
    first = module_get_kallsym(user->num_symtab - 1, &value, &type, namebuf);
    second = module_get_kallsym(user->num_symtab + k, &value, &type, namebuf);
    past = module_get_kallsym(user->num_symtab + base->num_symtab, &value, &type, namebuf);
  });
  EXPECT_EQ(first, user);
  EXPECT_EQ(second, base);
  EXPECT_EQ(value, base->symtab[k].st_value);
  EXPECT_EQ(std::string(namebuf), std::string(base->strtab + base->symtab[k].st_name));
  EXPECT_EQ(type, (char)base->symtab[k].st_info);
  EXPECT_EQ(past, nullptr);
}

TEST_F(Kallsyms, CodeIsTheKernelsAndTheLoadedModulesCodeOnly) {
  ASSERT_EQ(load("tm_base"), 0);
  unsigned long add = kallsyms_lookup_name("tm_base:tm_add");
  unsigned long data = kallsyms_lookup_name("tm_base:tm_data");
  EXPECT_EQ(kernel_text_address(reinterpret_cast<unsigned long>(&kfree)), 1);
  EXPECT_EQ(kernel_text_address(reinterpret_cast<unsigned long>(_etext)), 1);
  EXPECT_EQ(kernel_text_address(add), 1);
  EXPECT_EQ(kernel_text_address(data), 0);
  EXPECT_EQ(module_text_address(add), find_module("tm_base"));
  ASSERT_EQ(unload("tm_base"), 0);
  EXPECT_EQ(kernel_text_address(add), 0);
}

}  // namespace
