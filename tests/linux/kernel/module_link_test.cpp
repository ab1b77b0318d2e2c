// Linking modules: the import, licence, version-magic and build-flag rules with their exact
// messages; parameters, obsolete and new-style; and damaged copies of a compiled module, each
// refused with its own error and message while everything else stays as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/linux/kernel/module_fixture.h"

#include "linux/elf.h"

namespace {

using namespace tavro;
using module_fixture::Held;
using module_fixture::Image;
using module_fixture::Modules;

// Each test here starts with tm_base loaded and the log empty, so the cases can expect exact
// messages, and tm_base's user list and reference count show whether a refused load left a link
// behind. Modules come in two ways: by fixture name through load(), or as an Image edited in
// memory and handed to the loader. The parameter and damage tests take held() before a load and
// compare it afterwards, so their baseline already includes tm_base.
class ModuleLinking : public Modules {
 protected:
  // A gtest ASSERT_ cannot stand in a constructor, so a failed load is only recorded here and the
  // test body still runs.
  ModuleLinking() {
    EXPECT_EQ(load("tm_base"), 0);
    base_ = find_module("tm_base");
    qv_printk_clear();
  }
  // Valid only while tm_base stays loaded; no test of this fixture unloads it.
  module* base_ = nullptr;
};

// Lower case and without padding, as the loader prints its sizes, for example 0x7ffffff0. The
// "0x", eight digits of a 32-bit long and the NUL take 11 of the 16 bytes.
std::string hex(unsigned long v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", v);
  return text;
}

// ---- imports, licences, version magic and build flags ----

struct LinkCase {
  const char* fixture;
  long result;
  // The whole log, compared exactly with its level prefix such as "<4>"; an empty string expects
  // silence.
  std::string log;
  // The value of tainted after this one load. A refused load can taint too: tm_proprietary_gpl
  // ends with -ENOENT and 1.
  int taint;
};

// The modules that load are not unloaded between cases, and the counts after the loop add them up.
// A new case that links to tm_base and loads therefore changes the expected 1004 and both 4s.
TEST_F(ModuleLinking, TheLinkingRules) {
  // The relocation type depends on what the compiler put into the object, so the expected message
  // is built from the object itself instead of a fixed number.
  u32 refused = Image::read("tm_pic_weakgot").first_refused_type();
  // A 0 would mean the object has no type outside the two accepted ones, and its case could not be
  // refused for that reason.
  ASSERT_NE(refused, 0u);
  const LinkCase cases[] = {
      {"tm_printk", -ENOENT, "<4>tm_printk: Unknown symbol printk\n", 0},
      {"tm_weak", 0, "", 0},
      {"tm_gpl_user", 0, "", 0},
      {"tm_proprietary", 0, "<4>tm_proprietary: module license 'Proprietary' taints kernel.\n", 1},
      {"tm_proprietary_gpl", -ENOENT,
       "<4>tm_proprietary_gpl: module license 'Proprietary' taints kernel.\n"
       "<4>tm_proprietary_gpl: Unknown symbol tm_gpl_add\n",
       1},
      {"tm_nolicense", 0, "<4>tm_nolicense: module license 'unspecified' taints kernel.\n", 1},
      {"tm_nomagic", 0, "<4>tm_nomagic: no version magic, tainting kernel.\n", 2},
      {"tm_badmagic", -ENOEXEC,
       "<3>tm_badmagic: version magic '0.9 SMP PENTIUM4 gcc-3.4' should be '0.9 SMP PENTIUM4 gcc-3.3'\n", 0},
      {"tm_common", -ENOEXEC, "tm_common: please compile with -fno-common\n", 0},
      // Position-independent code needs the GOT, which no kernel exports.
      {"tm_pic", -ENOENT, "<4>tm_pic: Unknown symbol _GLOBAL_OFFSET_TABLE_\n", 0},
      {"tm_pic_weakgot", -ENOEXEC,
       "<3>module tm_pic_weakgot: Unknown relocation: " + std::to_string(refused) + "\n", 0},
      {"tm_debug", 0, "", 0},  // the relocations of its debug sections are not applied
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The loader sets this global and the loop loads one module after another, so without the
    // reset a taint from an earlier case could show up in a later one.
    tainted = 0;
    qv_printk_clear();
    EXPECT_EQ(load(c.fixture), c.result);
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(tainted, c.taint);
    // The return value and the module list must agree: a refused module cannot be found by name, a
    // loaded one can.
    EXPECT_EQ(find_module(c.fixture) != nullptr, c.result == 0);
  }
  EXPECT_EQ(value_of("tm_weak:tm_weak_seen"), 0);  // the weak import resolved to 0
  // The four users that loaded called tm_add(1) once each and hold one reference each.
  EXPECT_EQ(value_of("tm_base:tm_counter"), 1004);
  // tm_base's init sets the counter to 1000, and the four calls make 1004. The user list and the
  // reference count are read separately and must both give one entry for each importing module
  // that loaded, with none left from a refused one.
  EXPECT_EQ(users_of(base_), 4u);
  EXPECT_EQ(module_refcount(base_), 4u);
}

// ---- parameters ----

struct ParamCase {
  // Shown when a case fails. It also selects the extra string check for "texts that fit", so
  // renaming that case would silently drop the check.
  const char* name;
  const char* fixture;
  const char* args;
  long result;
  const char* line;  // a line the log holds ("" for none at all)
  // Read only when result is 0, and then four entries are needed; refused cases leave it empty.
  std::vector<int> values;  // tm_seen_values of a loaded module
  // Stays -1 in the cases that load without a tm_level argument; refused cases never read it.
  int level;                // tm_seen_level of a loaded module
};

TEST_F(ModuleLinking, Parameters) {
  const ParamCase cases[] = {
      {"array of three", "tm_param_obs", "tm_values=1,2,3 tm_pair=5,6", 0, "", {1, 2, 3, 0}, -1},
      {"array of four", "tm_param_obs", "tm_values=1,2,3,4", 0, "", {1, 2, 3, 4}, -1},
      {"array of five", "tm_param_obs", "tm_values=1,2,3,4,5", -EINVAL, "<3>tm_values: can only take 4 arguments\n"},
      {"array below its minimum", "tm_param_obs", "tm_pair=5", -EINVAL, "<3>tm_pair: needs at least 2 arguments\n"},
      {"missing value", "tm_param_obs", "tm_values", -EINVAL, "<3>Parameter tm_values needs an argument\n"},
      {"text too long", "tm_param_obs", "tm_word=abc,abcdefgh", -EINVAL, "<3>Parameter tm_word doesn't fit in 8 chars.\n"},
      {"texts that fit", "tm_param_obs", "tm_word=abc,abcdefg", 0, "", {0, 0, 0, 0}, -1},
      {"byte out of range", "tm_param_obs", "tm_byte=128", -EINVAL, "<3>tm_param_obs: `128' invalid for parameter `tm_byte'\n"},
      {"unknown word", "tm_param_obs", "bogus=1", -ENOENT, "<3>tm_param_obs: Unknown parameter `bogus'\n"},
      {"new-style int", "tm_param_new", "tm_level=42", 0, "", {0, 0, 0, 0}, 42},
      {"both kinds", "tm_param_both", "tm_values=7", 0,
       "<4>tm_param_both: Ignoring new-style parameters in presence of obsolete ones\n", {7, 0, 0, 0}, -1},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared at the end of each round, after the unload or the refusal, so a bad argument must
    // give back all that the load had taken by then.
    Held before = held();
    qv_printk_clear();
    EXPECT_EQ(load(c.fixture, c.args), c.result);
    std::string text = log();
    // A wanted line is searched for within the log, so other lines may stand beside it; an empty
    // one demands an empty log.
    if (*c.line)
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
    // Symbols are looked up as module:symbol, for example "tm_param_obs:tm_seen_values", which
    // keeps same-named symbols of other modules out.
    std::string prefix = std::string(c.fixture) + ":";
    if (c.result == 0) {
      // When the first value reads 0, the whole row is compared as zeros, so an expected row that
      // begins with 0 has to be all zeros. Otherwise the array is indexed at its address: "1,2,3"
      // leaves the fourth entry at 0.
      for (int i = 0; i < 4; i++)
        EXPECT_EQ(value_of((prefix + "tm_seen_values").c_str()) == 0
                      ? 0
                      : reinterpret_cast<int*>(kallsyms_lookup_name((prefix + "tm_seen_values").c_str()))[i],
                  c.values[i]);
      EXPECT_EQ(value_of((prefix + "tm_seen_level").c_str()), c.level);
      // The texts lie in slots of 8 bytes. "abc" starts at 0, and "abcdefg" with its NUL exactly
      // fills bytes 8 to 15. "abcdefgh" would need nine bytes, which is why the case with it is
      // refused.
      if (std::string(c.name) == "texts that fit") {
        const char* word = reinterpret_cast<const char*>(kallsyms_lookup_name((prefix + "tm_word").c_str()));
        EXPECT_STREQ(word, "abc");
        EXPECT_STREQ(word + 8, "abcdefg");
      }
      // The next case may use the same fixture, and its name must be free again by then.
      EXPECT_EQ(unload(c.fixture), 0);
    } else {
      EXPECT_EQ(find_module(c.fixture), nullptr);
    }
    EXPECT_EQ(held(), before);
  }
}

// ---- damaged copies ----

struct Damage {
  const char* name;
  // Edits the copy in place, after an undamaged one has been set aside for the log function.
  std::function<void(Image&)> damage;
  long result;
  // The one message, from the undamaged copy and the damaged one.
  std::function<std::string(Image& original, Image& damaged)> log;
  // 0 means the real size of the image. The one case that sets it claims 0x4000001 bytes, one more
  // than 64 MB, without having to build such an image.
  unsigned long length = 0;                // the length passed, when not the image's
};

TEST_F(ModuleLinking, DamagedCopiesAreRefusedWithNothingLeft) {
  using module_image::Elf32_Rel;
  // For refusals that return an error without printing anything.
  auto none = [](Image&, Image&) { return std::string(); };
  // Takes the size from the damaged copy, because a cut changes the length that the loader is
  // given and reports.
  auto truncated = [](Image&, Image& damaged) {
    return "<3>Module len " + std::to_string(damaged.bytes.size()) + " truncated\n";
  };
  // The inner lambda keeps only the pointer, which is enough because the callers pass string
  // literals.
  auto says = [](const char* line) { return [line](Image&, Image&) { return std::string(line); }; };
  // The highest file offset that a section's contents reach. NOBITS sections such as .bss have a
  // size but no bytes in the file, so they are passed over. Cutting at this end minus 1 leaves the
  // last section one byte short.
  auto last_section_end = [](Image& im) {
    size_t end = 0;
    for (u32 i = 1; i < im.section_count(); i++)
      if (im.sections()[i].sh_type != SHT_NOBITS)
        end = std::max<size_t>(end, im.sections()[i].sh_offset + im.sections()[i].sh_size);
    return end;
  };
  // The cases are independent, since each gets its own copy. Expected texts that contain an index
  // or a size take it from the undamaged copy, because the damage can break the very lookup or
  // field that would supply it.
  const Damage cases[] = {
      {"51 bytes", [](Image& im) { im.cut(51); }, -ENOEXEC, none},
      {"cut inside the last section", [&](Image& im) { im.cut(last_section_end(im) - 1); }, -ENOEXEC, truncated},
      {"section table past the end", [](Image& im) { im.hdr()->e_shoff = (u32)im.bytes.size(); }, -ENOEXEC, truncated},
      {"section count past the end", [](Image& im) { im.hdr()->e_shnum = 0xFFFF; }, -ENOEXEC, truncated},
      {"offset plus size wrapping",
       [](Image& im) {
         // In 32 bits the sum comes to the file size minus 0x18, which looks as if it were inside
         // the file. The bounds check has to notice the wrap to refuse this.
         im.section(".data")->sh_offset = (u32)im.bytes.size() - 0x10;
         im.section(".data")->sh_size = 0xFFFFFFF8;
       },
       -ENOEXEC, truncated},
      {"bad magic", [](Image& im) { im.hdr()->e_ident[1] = 'X'; }, -ENOEXEC, none},
      {"type 2", [](Image& im) { im.hdr()->e_type = 2; }, -ENOEXEC, none},
      {"machine 62", [](Image& im) { im.hdr()->e_machine = 62; }, -ENOEXEC, none},
      {"section header size 44", [](Image& im) { im.hdr()->e_shentsize = 44; }, -ENOEXEC, none},
      {"module section renamed",
       [](Image& im) { im.section(".gnu.linkonce.this_module")->sh_name = im.section(".data")->sh_name; },
       -ENOEXEC, says("<4>No module found in object\n")},
      {"module section of 179 bytes", [](Image& im) { im.section(".gnu.linkonce.this_module")->sh_size = 179; },
       -ENOEXEC, says("<3>Module record section of 179 bytes is not a module\n")},
      {"module name without its NUL",
       [](Image& im) { std::memset(im.contents(".gnu.linkonce.this_module") + 12, 'x', 60); }, -ENOEXEC,
       says("<3>Module record section of 180 bytes is not a module\n")},
      {"section names out of range", [](Image& im) { im.hdr()->e_shstrndx = im.hdr()->e_shnum; }, -ENOEXEC,
       [](Image& im, Image&) {
         // Sections are numbered 0 to n - 1, so the count itself is the first index out of range
         // and the message shows the same number twice.
         std::string n = std::to_string(im.section_count());
         return "<3>Module section names in section " + n + " of " + n + "\n";
       }},
      {"a section name out of range",
       [](Image& im) { im.sections()[1].sh_name = im.sections()[im.hdr()->e_shstrndx].sh_size; }, -ENOEXEC,
       says("<3>Module section 1: name outside the section names\n")},
      {"symbol names out of range", [](Image& im) { im.sections()[im.symtab_index()].sh_link = im.section_count(); },
       -ENOEXEC,
       [](Image& im, Image&) {
         std::string n = std::to_string(im.section_count());
         return "<3>Module symbol names in section " + n + " of " + n + "\n";
       }},
      {"a symbol name out of range",
       [](Image& im) { im.symbol("tm_add")->st_name = im.sections()[im.sections()[im.symtab_index()].sh_link].sh_size; },
       -ENOEXEC,
       [](Image& im, Image&) {
         // The damaged name offset equals the size of the string table, the first byte outside it.
         // The index must come from the undamaged copy, where tm_add can still be found by name.
         return "<3>Module symbol " + std::to_string(im.symbol_index("tm_add")) + ": name outside the symbol names\n";
       }},
      {"a symbol's section out of range", [](Image& im) { im.symbol("tm_add")->st_shndx = (u16)im.section_count(); },
       -ENOEXEC,
       [](Image& im, Image&) {
         std::string n = std::to_string(im.section_count());
         return "<3>Module symbol " + std::to_string(im.symbol_index("tm_add")) + ": section " + n + " of " + n + "\n";
       }},
      {"no symbol table", [](Image& im) { im.sections()[im.symtab_index()].sh_type = SHT_PROGBITS; }, -ENOEXEC,
       says("<3>Module has no symbol table\n")},
      {"alignment 3", [](Image& im) { im.section(".text")->sh_addralign = 3; }, -ENOEXEC,
       [](Image& im, Image&) {
         // 3 is not a power of two. The section's size is left as it was, so the undamaged copy
         // gives the number printed.
         return "<3>tm_copy: section " + std::to_string(im.section_index(".text")) + " cannot be placed (alignment 3, " +
                hex(im.section(".text")->sh_size) + " bytes)\n";
       }},
      {"an area reaching 2 GB", [](Image& im) { im.section(".bss")->sh_size = 0x7FFFFFF0; }, -ENOEXEC,
       [](Image& im, Image&) {
         // The size alone is 16 bytes short of 2 GB, so it is the area as a whole that grows too
         // large. As .bss has no bytes in the file, the truncation check does not catch this case
         // first.
         return "<3>tm_copy: section " + std::to_string(im.section_index(".bss")) +
                " cannot be placed (alignment 4, 0x7ffffff0 bytes)\n";
       }},
      {"relocation at the section's size - 3",
       [](Image& im) { im.relocation(".rel.text", 0)->r_offset = im.section(".text")->sh_size - 3; }, -ENOEXEC,
       [](Image& im, Image&) {
         // A relocation patches four bytes. In a section of 0x40 bytes, one at 0x3d would touch
         // 0x3d to 0x40, and 0x40 is already outside.
         u32 size = im.section(".text")->sh_size;
         return "<3>module tm_copy: relocation at " + hex(size - 3) + " outside its section of " + hex(size) +
                " bytes\n";
       }},
      {"relocation of the symbol past the last",
       [](Image& im) {
         // r_info holds the symbol index above bit 8 and the type in the low byte. The type is
         // kept, so the symbol is the only thing wrong.
         Elf32_Rel* r = im.relocation(".rel.text", 0);
         r->r_info = im.symbol_count() << 8 | (r->r_info & 0xFF);
       },
       -ENOEXEC,
       [](Image& im, Image&) {
         std::string n = std::to_string(im.symbol_count());
         return "<3>module tm_copy: relocation names symbol " + n + " of " + n + "\n";
       }},
      {"relocation type 3",
       [](Image& im) {
         // The reverse of the case before: the symbol is kept and the type alone changes, to
         // neither R_386_32 (1) nor R_386_PC32 (2).
         Elf32_Rel* r = im.relocation(".rel.text", 0);
         r->r_info = (r->r_info & ~0xFFu) | 3;
       },
       -ENOEXEC, says("<3>module tm_copy: Unknown relocation: 3\n")},
      {"relocating the symbol table", [](Image& im) { im.section(".rel.text")->sh_info = im.symtab_index(); },
       -ENOEXEC, says("<3>module tm_copy: relocation of its symbol table\n")},
      {"REL section retyped RELA", [](Image& im) { im.section(".rel.text")->sh_type = SHT_RELA; }, -ENOEXEC,
       says("<3>module tm_copy: ADD RELOCATION unsupported\n")},
      {"per-CPU section aligned to 256", [](Image& im) { im.section(".data.percpu")->sh_addralign = 256; }, -ENOEXEC,
       says("<3>tm_copy: per-cpu alignment 256 refused\n")},
      {"per-CPU section aligned to 48", [](Image& im) { im.section(".data.percpu")->sh_addralign = 48; }, -ENOEXEC,
       says("<3>tm_copy: per-cpu alignment 48 refused\n")},
      {"module information without contents", [](Image& im) { im.section(".modinfo")->sh_type = SHT_NOBITS; },
       -ENOEXEC, says("<3>tm_copy: module information without contents\n")},
      {"the name of a loaded module", [](Image& im) { im.rename("tm_base"); }, -EEXIST, none},
      {"length 0x4000001", [](Image&) {}, -ENOMEM, none, 0x4000001},
  };
  Held before = held();
  std::vector<s32> table = percpu_table();
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    Image im = Image::read("tm_base");
    // Under its own name each copy would already be refused with -EEXIST, since tm_base is loaded,
    // and the damage would not be what is tested.
    im.rename("tm_copy");
    // A deep copy of the bytes, which the damage does not reach.
    Image original = im;
    c.damage(im);
    qv_printk_clear();
    // The system call is made directly instead of through load(), because the length passed may
    // differ from the size of the image.
    char* at = place(im);
    char* args = place(std::string());
    unsigned long len = c.length ? c.length : im.bytes.size();
    // Neither success nor an error code, so a call that never ran cannot pass for a result.
    long result = 1;
    run([&] { result = sys_init_module(at, len, args); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log(), c.log(original, im));
    // Checked after each case and not once at the end, so the trace names the damage that left
    // something behind.
    EXPECT_EQ(held(), before);
    EXPECT_EQ(percpu_table(), table);
    EXPECT_EQ(loaded(), std::vector<std::string>{"tm_base"});
    EXPECT_EQ(users_of(base_), 0u);
    EXPECT_EQ(module_refcount(base_), 0u);
  }

  // The null section stands for every absent one: whatever its header says, it is empty.
  {
    Image im = Image::read("tm_base");
    im.rename("tm_null");
    // These values make section 0 look like a real, writable section of 4096 bytes that wants room
    // in memory.
    im.sections()[0].sh_size = 0x1000;
    im.sections()[0].sh_flags = SHF_ALLOC | SHF_WRITE;
    im.sections()[0].sh_type = SHT_PROGBITS;
    qv_printk_clear();
    EXPECT_EQ(load(im), 0);
    module* null = find_module("tm_null");
    ASSERT_NE(null, nullptr);
    // The same counts as for an unchanged tm_base; the header of the null section must add nothing
    // to them.
    EXPECT_EQ(null->num_exentries, 3u);
    EXPECT_EQ(null->num_gpl_syms, 1u);
    EXPECT_EQ(unload("tm_null"), 0);
    EXPECT_EQ(held(), before);
  }

  // Compiled variants that fail late: after a link to tm_base, and at the per-CPU allocator.
  struct Variant {
    const char* fixture;
    long result;
    const char* log;
  };
  // 40000 bytes are more than the whole per-CPU room of 32768, so that allocation fails however
  // the room is divided.
  const Variant variants[] = {
      {"tm_unknown_after", -ENOENT, "<4>tm_unknown_after: Unknown symbol tm_nobody_exports_that\n"},
      {"tm_percpu_big", -ENOMEM, "<4>Could not allocate 40000 bytes percpu data\n"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.fixture);
    qv_printk_clear();
    EXPECT_EQ(load(v.fixture), v.result);
    EXPECT_EQ(log(), v.log);
    EXPECT_EQ(held(), before);
    EXPECT_EQ(percpu_table(), table);
    EXPECT_EQ(loaded(), std::vector<std::string>{"tm_base"});
    // tm_unknown_after is linked to tm_base by the time its missing symbol is found, so zeros here
    // show that the link was taken back.
    EXPECT_EQ(users_of(base_), 0u);
    EXPECT_EQ(module_refcount(base_), 0u);
  }
}

}  // namespace

namespace {

// A fixed-seed storm of copies of tm_base damaged at random in what the loader reads through
// indices and offsets: the ELF header, the section headers, the symbols, the relocations, the
// texts. An unknown parameter stops every copy that links before its init could run; each is
// refused with nothing left behind.
TEST_F(ModuleLinking, AStormOfRandomlyDamagedCopiesLeavesNothing) {
  constexpr int kCopies = 400;
  // The same seed gives the same copies on each run, so a failing copy number can be reproduced;
  // changing the seed or the order of the draws gives different damage.
  constexpr u32 kSeed = 24;
  Image original = Image::read("tm_base");
  original.rename("tm_storm");
  struct Region {
    size_t offset, size;
  };
  // A region is drawn first and a byte within it second, so the 52-byte ELF header is hit about as
  // often as a long symbol table. The position is drawn modulo the size, so a region must not be
  // empty.
  std::vector<Region> regions = {{0, sizeof(module_image::Elf32_Ehdr)},
                                 {original.hdr()->e_shoff, original.section_count() * sizeof(module_image::Elf32_Shdr)}};
  for (u32 i = 1; i < original.section_count(); i++) {
    const module_image::Elf32_Shdr& s = original.sections()[i];
    if (s.sh_type == SHT_SYMTAB || s.sh_type == SHT_STRTAB || s.sh_type == SHT_REL ||
        std::string(original.section_name(i)) == ".modinfo")
      regions.push_back({s.sh_offset, s.sh_size});
  }
  // Mostly values at or next to limits: 180 is the size of the module record and 179 one less, and
  // others lie at the edges of 16 and 32 bits.
  const u32 words[] = {0, 1, 2, 3, 4, 7, 8, 16, 40, 128, 179, 180, 255, 256, 0x7FFF, 0xFFFF, 0x10000,
                       0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFF};
  u32 state = kSeed;
  // A linear congruential generator modulo 2^32. Its lowest bits repeat after very few steps, and
  // the draws with % 2 and % 8 would follow that pattern, so the low eight bits are dropped.
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  struct Copy {
    char* at;
    unsigned long len;
  };
  // All copies are placed before the baseline is counted, so the memory they occupy belongs to it
  // and does not look like a leak.
  std::vector<Copy> copies;
  for (int c = 0; c < kCopies; c++) {
    Image im = original;
    // One to three hits for each copy, starting again from the undamaged image.
    for (u32 n = 1 + next() % 3; n; n--) {
      const Region& r = regions[next() % regions.size()];
      size_t at = r.offset + next() % r.size;
      // About half of the hits overwrite a whole word, if four bytes still fit in the image; the
      // rest flip a single bit. The position need not be aligned, hence the memcpy.
      if (next() % 2 && at + 4 <= im.bytes.size()) {
        u32 w = words[next() % (sizeof words / sizeof words[0])];
        std::memcpy(&im.bytes[at], &w, 4);
      } else {
        im.bytes[at] ^= (u8)(1u << (next() % 8));
      }
    }
    // About one copy in sixteen is also cut, possibly to nothing. This comes last because the
    // positions above are drawn from the full layout and would otherwise lie past the end.
    if (next() % 16 == 0) im.cut(next() % im.bytes.size());
    copies.push_back({place(im), im.bytes.size()});
  }
  char* args = place(std::string("tm_storm_unknown=1"));
  std::vector<long> results(kCopies);
  std::vector<Held> after(kCopies);
  std::vector<size_t> listed(kCopies);
  bool percpu_kept = true;
  Held before;
  // Counted inside a Linux task by the same function as in the loop, so both numbers are obtained
  // alike.
  run([&] { before = settle_and_count(); });
  run([&] {
    for (int c = 0; c < kCopies; c++) {
      results[c] = sys_init_module(copies[c].at, copies[c].len, args);
      after[c] = settle_and_count();
      listed[c] = loaded_count();
      // Only the kernel's and tm_base's blocks are in use, and the room is whole: an alignment
      // of the damage may have moved slack onto tm_base's block, as the allocator does.
      u32 total = 0, in_use = 0;
      // A negative size marks a block in use, a positive one a free block, and the absolute values
      // must add up to the room. Two blocks may be in use, however the free space around them is
      // split.
      for (u32 b = 0; b < pcpu_num_used; b++) {
        total += (u32)(pcpu_size[b] < 0 ? -pcpu_size[b] : pcpu_size[b]);
        in_use += pcpu_size[b] < 0;
      }
      if (total != PERCPU_ENOUGH_ROOM || in_use != 2) percpu_kept = false;
      qv_printk_clear();
    }
  });
  for (int c = 0; c < kCopies; c++) {
    SCOPED_TRACE(c);
    // Which error comes back depends on where the damage fell, so only its sign is checked.
    EXPECT_LT(results[c], 0);
    EXPECT_EQ(listed[c], 1u);  // tm_base alone
    EXPECT_EQ(after[c], before);
  }
  EXPECT_TRUE(percpu_kept);
  EXPECT_EQ(users_of(base_), 0u);
  EXPECT_EQ(module_refcount(base_), 0u);
}

}  // namespace
