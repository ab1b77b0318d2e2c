// lk_kallsyms: names of addresses for traces, and addresses of names. The kernel's own table
// is generated empty, so its code has no names; modules' symbol tables give theirs.
#include "linux/kallsyms.h"

#include "asm/sections.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"
#include "os2/qv_host_services.h"

namespace tavro {

namespace {

bool in_range(unsigned long addr, const char* start, const char* end) {
  return addr >= reinterpret_cast<unsigned long>(start) && addr <= reinterpret_cast<unsigned long>(end);
}

bool is_kernel_inittext(unsigned long addr) { return in_range(addr, _sinittext, _einittext); }
bool is_kernel_text(unsigned long addr) { return in_range(addr, _text, _etext); }

// The name of entry `index` of the kernel's name stream into namebuf: each entry is the count
// of leading characters it shares with the previous name, then the rest of it and a NUL.
void kernel_name(u32 index, char* namebuf) {
  const u8* p = kallsyms_names;
  namebuf[0] = 0;
  for (u32 i = 0; i <= index; i++) {
    u32 prefix = *p++;
    if (prefix > KSYM_NAME_LEN) prefix = KSYM_NAME_LEN;
    strlcpy(namebuf + prefix, reinterpret_cast<const char*>(p), KSYM_NAME_LEN + 1 - prefix);
    p += strlen(reinterpret_cast<const char*>(p)) + 1;
  }
}

}  // namespace

const char* kallsyms_lookup(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                            char** modname, char* namebuf) {
  namebuf[KSYM_NAME_LEN] = 0;
  namebuf[0] = 0;
  bool init = is_kernel_inittext(addr);
  if (!init && !is_kernel_text(addr)) return module_address_lookup(addr, symbolsize, offset, modname);

  // The highest kernel symbol not above addr; with an empty table that is "entry 0", at
  // address 0 with the empty name, and no array is read.
  unsigned long base = 0, end = reinterpret_cast<unsigned long>(init ? _einittext : _etext);
  if (kallsyms_num_syms) {
    u32 best = 0;
    for (u32 i = 1; i < kallsyms_num_syms; i++)
      if (kallsyms_addresses[i] <= addr && kallsyms_addresses[i] > kallsyms_addresses[best]) best = i;
    base = kallsyms_addresses[best];
    kernel_name(best, namebuf);
    for (u32 i = best + 1; i < kallsyms_num_syms; i++)
      if (kallsyms_addresses[i] > base) {
        end = kallsyms_addresses[i];
        break;
      }
  }
  *symbolsize = end - base;
  *offset = addr - base;
  *modname = nullptr;
  return namebuf;
}
EXPORT_SYMBOL(kallsyms_lookup);

unsigned long kallsyms_lookup_name(const char* name) {
  char namebuf[KSYM_NAME_LEN + 1];
  for (u32 i = 0; i < kallsyms_num_syms; i++) {
    kernel_name(i, namebuf);
    if (strcmp(namebuf, name) == 0) return kallsyms_addresses[i];
  }
  return module_kallsyms_lookup_name(name);
}

// A module's name is its string table's and may be longer than a kernel name: it is cut as
// module_get_kallsym cuts it, so that the text always fits the host's local room.
void __print_symbol(const char* fmt, unsigned long address) {
  char namebuf[KSYM_NAME_LEN + 1];
  unsigned long size, offset;
  char* modname = nullptr;
  const char* name = kallsyms_lookup(address, &size, &offset, &modname, namebuf);
  if (!name) {
    char text[16];
    snprintf(text, sizeof text, "0x%lx", address);
    printk(fmt, text);
    return;
  }
  size_t name_len = strnlen(name, KSYM_NAME_LEN);
  size_t room = modname ? name_len + strlen(modname) + 36 : name_len + 31;
  room = (room + 15) & ~(size_t)15;
  QV_ALLOCA(text, room);
  if (!text) return;
  if (modname)
    snprintf(text, room, "%.*s+%#lx/%#lx [%s]", (int)name_len, name, offset, size, modname);
  else
    snprintf(text, room, "%.*s+%#lx/%#lx", (int)name_len, name, offset, size);
  printk(fmt, text);
}
EXPORT_SYMBOL(__print_symbol);

namespace {
// The symbol list would be a file of the process file system, which does not exist.
int kallsyms_init(void) { return 0; }
}  // namespace
__initcall(kallsyms_init);

}  // namespace tavro
