// lk_module: ELF relocatable objects linked into the kernel as modules (system calls 128 and
// 129): the loader's checks, layout, linking, relocation and parameters; the list of modules,
// their references and use links; the exported symbols for symbol_get; the per-CPU room of
// modules; the module notifier chain; and the module side of symbol and exception look-ups.
//
// The loader reads nothing of the object through an index or an offset it has not checked
// against the copy first: a damaged object is refused while the image is still private,
// before anything of it is written into the kernel or run.
#include "linux/module.h"

#include "asm/errno.h"
#include "asm/fcntl.h"
#include "asm/page.h"
#include "asm/uaccess.h"
#include "linux/capability.h"
#include "linux/elf.h"
#include "linux/extable.h"
#include "linux/init.h"
#include "linux/kallsyms.h"
#include "linux/kernel.h"
#include "linux/kthread.h"
#include "linux/moduleloader.h"
#include "linux/moduleparam.h"
#include "linux/notifier.h"
#include "linux/percpu.h"
#include "linux/rcupdate.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/vmalloc.h"
#include "os2/qv_host_services.h"

namespace tavro {

namespace {

constexpr char kModule[] = "lk_module";
constexpr u32 kMaxImage = 0x4000000;  // 64 MB
constexpr u32 INIT_OFFSET_MASK = 0x80000000u;  // a layout offset in the init area
constexpr u32 kUnplaced = ~0u;

const char vermagic[] = "0.9 SMP PENTIUM4 gcc-3.3";

}  // namespace

LIST_HEAD(modules);
spinlock_t modlist_lock = SPIN_LOCK_UNLOCKED;
DECLARE_MUTEX(module_mutex);
namespace {
DECLARE_MUTEX(notify_mutex);
notifier_block* module_notify_list;
}  // namespace
int tainted;

// ---- the kernel's stubs, references and notifiers ----

int init_module(void) { return 0; }
EXPORT_SYMBOL(init_module);

void cleanup_module(void) {}
EXPORT_SYMBOL(cleanup_module);

unsigned int module_refcount(module* mod) {
  unsigned int total = 0;
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++) total += (unsigned int)atomic_read(&mod->ref[cpu]);
  return total;
}
EXPORT_SYMBOL(module_refcount);

int register_module_notifier(notifier_block* nb) {
  down(&notify_mutex);
  int ret = notifier_chain_register(&module_notify_list, nb);
  up(&notify_mutex);
  return ret;
}
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(notifier_block* nb) {
  down(&notify_mutex);
  int ret = notifier_chain_unregister(&module_notify_list, nb);
  up(&notify_mutex);
  return ret;
}
EXPORT_SYMBOL(unregister_module_notifier);

namespace {

// A module that is loading or going lends nobody its symbols.
int strong_try_module_get(module* mod) {
  if (mod && mod->state == MODULE_STATE_COMING) return 0;
  return try_module_get(mod);
}

bool within(unsigned long addr, const void* start, unsigned long size) {
  unsigned long s = reinterpret_cast<unsigned long>(start);
  return addr >= s && addr - s < size;
}

const kernel_symbol* search_symbols(const kernel_symbol* start, u32 count, const char* name) {
  for (u32 i = 0; i < count; i++)
    if (strcmp(start[i].name, name) == 0) return &start[i];
  return nullptr;
}

}  // namespace

module* find_module(const char* name) {
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    if (strcmp(mod->name, name) == 0) return mod;
  }
  return nullptr;
}

unsigned long __find_symbol(const char* name, module** owner, const unsigned long** crc,
                            int gplok) {
  *owner = nullptr;
  *crc = nullptr;
  const kernel_symbol* ks =
      search_symbols(__start___ksymtab, (u32)(__stop___ksymtab - __start___ksymtab), name);
  if (!ks && gplok)
    ks = search_symbols(__start___ksymtab_gpl, (u32)(__stop___ksymtab_gpl - __start___ksymtab_gpl),
                        name);
  if (ks) return ks->value;
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    ks = search_symbols(mod->syms, mod->num_syms, name);
    if (!ks && gplok) ks = search_symbols(mod->gpl_syms, mod->num_gpl_syms, name);
    if (ks) {
      *owner = mod;
      return ks->value;
    }
  }
  return 0;
}

void* __symbol_get(const char* symbol) {
  module* owner;
  const unsigned long* crc;
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  unsigned long value = __find_symbol(symbol, &owner, &crc, 1);
  if (value && !strong_try_module_get(owner)) value = 0;
  spin_unlock_irqrestore(&modlist_lock, flags);
  return reinterpret_cast<void*>(value);
}
EXPORT_SYMBOL(__symbol_get);

void __symbol_put(const char* symbol) {
  module* owner;
  const unsigned long* crc;
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  if (__find_symbol(symbol, &owner, &crc, 1))
    module_put(owner);
  else
    QV_BUG(kModule, __LINE__);
  spin_unlock_irqrestore(&modlist_lock, flags);
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void* addr) {
  unsigned long a = reinterpret_cast<unsigned long>(addr);
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  if (kernel_text_address(a))
    module_put(module_text_address(a));
  else
    QV_BUG(kModule, __LINE__);
  spin_unlock_irqrestore(&modlist_lock, flags);
}
EXPORT_SYMBOL(symbol_put_addr);

void __module_put_and_exit(module* mod, long code) {
  module_put(mod);
  do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

module* module_text_address(unsigned long addr) {
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    if (within(addr, mod->module_init, mod->init_text_size) ||
        within(addr, mod->module_core, mod->core_text_size))
      return mod;
  }
  return nullptr;
}

// ---- use links ----

namespace {

bool already_uses(module* a, module* b) {
  list_head* pos;
  list_for_each(pos, &b->modules_which_use_me) {
    if (list_entry(pos, module_use, list)->module_which_uses == a) return true;
  }
  return false;
}

// a links against b: one reference on b and a record on b's list. The caller holds
// modlist_lock with interrupts disabled.
bool use_module(module* a, module* b) {
  if (!b || already_uses(a, b)) return true;
  if (!strong_try_module_get(b)) return false;
  module_use* use = static_cast<module_use*>(kmalloc(sizeof(module_use), GFP_ATOMIC));
  if (!use) {
    printk("%s: out of memory loading\n", a->name);
    module_put(b);
    return false;
  }
  use->module_which_uses = a;
  list_add(&use->list, &b->modules_which_use_me);
  return true;
}

// Removes mod's records from the modules it links against, dropping their references.
void module_unload_free(module* mod) {
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  list_head* pos;
  list_for_each(pos, &modules) {
    module* owner = list_entry(pos, module, list);
    list_head* u;
    list_for_each(u, &owner->modules_which_use_me) {
      module_use* use = list_entry(u, module_use, list);
      if (use->module_which_uses != mod) continue;
      list_del(&use->list);
      kfree(use);
      module_put(owner);
      break;
    }
  }
  spin_unlock_irqrestore(&modlist_lock, flags);
}

void module_unload_init(module* mod) {
  INIT_LIST_HEAD(&mod->modules_which_use_me);
  for (u32 cpu = 0; cpu < NR_CPUS; cpu++) atomic_set(&mod->ref[cpu], 0);
  // The reference held while init runs.
  atomic_set(&mod->ref[smp_processor_id()], 1);
  mod->waiter = current;
}

}  // namespace

// ---- the per-CPU room of modules ----

alignas(SMP_CACHE_BYTES) u8 qv_percpu_room[PERCPU_ENOUGH_ROOM];
s32* pcpu_size;
u32 pcpu_num_used, pcpu_num_allocated;

namespace {

u32 block_size(s32 size) { return size < 0 ? (u32)-size : (u32)size; }

bool is_power_of_two(u32 x) { return x && !(x & (x - 1)); }

// Block i becomes two: size bytes, and the rest behind it.
bool split_block(u32 i, u32 size) {
  if (pcpu_num_used + 1 > pcpu_num_allocated) {
    s32* grown = static_cast<s32*>(kmalloc(sizeof(s32) * pcpu_num_allocated * 2, GFP_KERNEL));
    if (!grown) return false;
    memcpy(grown, pcpu_size, sizeof(s32) * pcpu_num_allocated);
    kfree(pcpu_size);
    pcpu_size = grown;
    pcpu_num_allocated *= 2;
  }
  memmove(&pcpu_size[i + 1], &pcpu_size[i], sizeof(s32) * (pcpu_num_used - i));
  pcpu_num_used++;
  pcpu_size[i + 1] -= (s32)size;
  pcpu_size[i] = (s32)size;
  return true;
}

// A block of size bytes aligned to align (a power of two, at most a cache line), or null.
void* percpu_modalloc(u32 size, u32 align) {
  if (align > SMP_CACHE_BYTES) {
    QV_BUG(kModule, __LINE__);
    return nullptr;
  }
  u8* ptr = qv_percpu_room;
  for (u32 i = 0; i < pcpu_num_used; ptr += block_size(pcpu_size[i]), i++) {
    u32 address = reinterpret_cast<u32>(ptr);
    u32 extra = ((address + align - 1) & ~(align - 1)) - address;
    if (i == 0 && extra) {
      QV_BUG(kModule, __LINE__);
      return nullptr;
    }
    if (pcpu_size[i] < 0 || (u64)(u32)pcpu_size[i] < (u64)extra + size) continue;
    // The slack goes to the block before, in use or not.
    if (pcpu_size[i - 1] < 0)
      pcpu_size[i - 1] -= (s32)extra;
    else
      pcpu_size[i - 1] += (s32)extra;
    pcpu_size[i] -= (s32)extra;
    ptr += extra;
    if ((u32)pcpu_size[i] - size > sizeof(unsigned long) && !split_block(i, size)) return nullptr;
    pcpu_size[i] = -pcpu_size[i];
    return ptr;
  }
  printk(KERN_WARNING "Could not allocate %lu bytes percpu data\n", (unsigned long)size);
  return nullptr;
}

void percpu_modfree(void* freeme) {
  u8* ptr = qv_percpu_room + block_size(pcpu_size[0]);
  u32 i = 1;
  for (; i < pcpu_num_used; ptr += block_size(pcpu_size[i]), i++)
    if (ptr == freeme) break;
  if (i >= pcpu_num_used) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  pcpu_size[i] = -pcpu_size[i];
  if (pcpu_size[i - 1] >= 0) {
    pcpu_size[i - 1] += pcpu_size[i];
    pcpu_num_used--;
    memmove(&pcpu_size[i], &pcpu_size[i + 1], sizeof(s32) * (pcpu_num_used - i));
    i--;
  }
  if (i + 1 < pcpu_num_used && pcpu_size[i + 1] >= 0) {
    pcpu_size[i] += pcpu_size[i + 1];
    pcpu_num_used--;
    memmove(&pcpu_size[i + 1], &pcpu_size[i + 2], sizeof(s32) * (pcpu_num_used - (i + 1)));
  }
}

// Block 0 stands for the kernel's own per-CPU area: the generated table, rounded up to a cache
// line. Modules' variables live in the rest of the room, which no kernel object shares.
int percpu_modinit(void) {
  u32 kernel = reinterpret_cast<const u8*>(__per_cpu_end) - reinterpret_cast<const u8*>(__per_cpu_start);
  kernel = (kernel + SMP_CACHE_BYTES - 1) & ~(SMP_CACHE_BYTES - 1);
  pcpu_num_used = 2;
  pcpu_num_allocated = 2;
  pcpu_size = static_cast<s32*>(kmalloc(sizeof(s32) * pcpu_num_allocated, GFP_KERNEL));
  if (!pcpu_size) {
    pcpu_num_used = pcpu_num_allocated = 0;
    return 0;
  }
  pcpu_size[0] = -(s32)kernel;
  pcpu_size[1] = (s32)PERCPU_ENOUGH_ROOM - (s32)kernel;
  if (pcpu_size[1] <= 0) {
    printk(KERN_ERR "No per-cpu room for modules.\n");
    pcpu_num_used = 1;
  }
  return 0;
}

}  // namespace

__initcall(percpu_modinit);

// ---- loading ----

namespace {

// What the loader found in the object.
struct load_info {
  Elf32_Ehdr* hdr;
  u32 len;
  // A private copy of the section headers: what the loader writes into them never changes
  // section data of the image, whatever the headers and the data share in the file.
  Elf32_Shdr* sechdrs;
  u32 sechdrs_bytes;
  char* secstrings;
  u32 symindex, strindex;
  u32 modindex, exportindex, gplindex, crcindex, gplcrcindex, setupindex, exindex, obsparmindex,
      versindex, infoindex, pcpuindex;
  u32 core_size, init_size, core_text_size, init_text_size;  // the layout
};

// [offset, offset + size) lies within len bytes.
bool inside(u32 offset, u32 size, u32 len) { return offset <= len && size <= len - offset; }

// The NUL-terminated texts of a string table: each offset below its size names a terminated
// text when its last byte is NUL.
bool terminated_table(const Elf32_Shdr* s) {
  return s->sh_type != SHT_NOBITS && s->sh_size && reinterpret_cast<const char*>(s->sh_addr)[s->sh_size - 1] == 0;
}

// Steps 3 and the checks the image needs before any name, symbol or section is used by index.
int check_sections(load_info* info) {
  Elf32_Ehdr* hdr = info->hdr;
  u32 len = info->len;
  u32 shnum = hdr->e_shnum;
  if (!inside(hdr->e_shoff, shnum * (u32)sizeof(Elf32_Shdr), len)) {
    printk(KERN_ERR "Module len %lu truncated\n", (unsigned long)len);
    return -ENOEXEC;
  }
  u32 table = shnum * (u32)sizeof(Elf32_Shdr);
  Elf32_Shdr* sechdrs = static_cast<Elf32_Shdr*>(table > PAGE_SIZE ? vmalloc(table) : kmalloc(table ? table : 1, GFP_KERNEL));
  if (!sechdrs) return -ENOMEM;
  info->sechdrs = sechdrs;
  info->sechdrs_bytes = table;
  memcpy(sechdrs, reinterpret_cast<u8*>(hdr) + hdr->e_shoff, table);
  // The null section: no address, no contents, no flags, so an absent section is empty.
  if (shnum) memset(&sechdrs[0], 0, sizeof sechdrs[0]);
  for (u32 i = 1; i < shnum; i++) {
    if (sechdrs[i].sh_type != SHT_NOBITS && !inside(sechdrs[i].sh_offset, sechdrs[i].sh_size, len)) {
      printk(KERN_ERR "Module len %lu truncated\n", (unsigned long)len);
      return -ENOEXEC;
    }
    sechdrs[i].sh_addr = reinterpret_cast<u32>(hdr) + sechdrs[i].sh_offset;
    if (sechdrs[i].sh_type == SHT_SYMTAB) {
      info->symindex = i;
      info->strindex = sechdrs[i].sh_link;
    }
  }

  u32 names = hdr->e_shstrndx;
  if (names == 0 || names >= shnum || !terminated_table(&sechdrs[names])) {
    printk(KERN_ERR "Module section names in section %u of %u\n", names, shnum);
    return -ENOEXEC;
  }
  info->secstrings = reinterpret_cast<char*>(sechdrs[names].sh_addr);
  for (u32 i = 0; i < shnum; i++)
    if (sechdrs[i].sh_name >= sechdrs[names].sh_size) {
      printk(KERN_ERR "Module section %u: name outside the section names\n", i);
      return -ENOEXEC;
    }

  if (info->symindex == 0) {
    printk(KERN_ERR "Module has no symbol table\n");
    return -ENOEXEC;
  }
  u32 strindex = info->strindex;
  if (strindex == 0 || strindex >= shnum || !terminated_table(&sechdrs[strindex])) {
    printk(KERN_ERR "Module symbol names in section %u of %u\n", strindex, shnum);
    return -ENOEXEC;
  }
  const Elf32_Shdr* symsec = &sechdrs[info->symindex];
  const Elf32_Sym* sym = reinterpret_cast<const Elf32_Sym*>(symsec->sh_addr);
  u32 nsyms = symsec->sh_size / sizeof(Elf32_Sym);
  for (u32 i = 0; i < nsyms; i++) {
    if (sym[i].st_name >= sechdrs[strindex].sh_size) {
      printk(KERN_ERR "Module symbol %u: name outside the symbol names\n", i);
      return -ENOEXEC;
    }
    u32 shndx = sym[i].st_shndx;
    if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE && shndx >= shnum) {
      printk(KERN_ERR "Module symbol %u: section %u of %u\n", i, shndx, shnum);
      return -ENOEXEC;
    }
  }
  return 0;
}

u32 find_sec(const load_info* info, const char* name) {
  for (u32 i = 1; i < info->hdr->e_shnum; i++)
    if (strcmp(info->secstrings + info->sechdrs[i].sh_name, name) == 0) return i;
  return 0;
}

// The value of "tag=value" among the NUL-separated texts of ".modinfo", or null. Runs of NULs
// are padding; a last text without its NUL is not read.
char* get_modinfo(const load_info* info, const char* tag) {
  if (!info->infoindex) return nullptr;
  const Elf32_Shdr* s = &info->sechdrs[info->infoindex];
  char* p = reinterpret_cast<char*>(s->sh_addr);
  char* end = p + s->sh_size;
  size_t taglen = strlen(tag);
  while (p < end) {
    size_t n = strnlen(p, (size_t)(end - p));
    if (p + n == end) break;
    if (n > taglen && strncmp(p, tag, taglen) == 0 && p[taglen] == '=') return p + taglen + 1;
    p += n + 1;
  }
  return nullptr;
}

const char* const gpl_compatible[] = {"GPL", "GPL v2", "GPL and additional rights", "Dual BSD/GPL",
                                      "Dual MPL/GPL"};

bool license_is_gpl_compatible(const char* license) {
  for (const char* l : gpl_compatible)
    if (strcmp(license, l) == 0) return true;
  return false;
}

// The place of section s in the area whose size is *size; false when the area would reach
// the init mark (or wrap), or the alignment is not a power of two (0 means 1).
bool get_offset(u32* size, const Elf32_Shdr* s, u32* offset) {
  u32 align = s->sh_addralign ? s->sh_addralign : 1;
  if (!is_power_of_two(align)) return false;
  u64 at = ((u64)*size + align - 1) & ~(u64)(align - 1);
  u64 end = at + s->sh_size;
  if (end >= INIT_OFFSET_MASK) return false;
  *offset = (u32)at;
  *size = (u32)end;
  return true;
}

// Places every allocated section in the core or the init area, in four passes: code,
// read-only data, writable data, the rest. Each section's place goes into its sh_entsize.
int layout_sections(const module* mod, load_info* info) {
  static const u32 masks[][2] = {
      {SHF_EXECINSTR | SHF_ALLOC, 0},
      {SHF_ALLOC, SHF_WRITE},
      {SHF_WRITE | SHF_ALLOC, 0},
      {SHF_ALLOC, 0},
  };
  Elf32_Shdr* sechdrs = info->sechdrs;
  u32 shnum = info->hdr->e_shnum;
  for (u32 i = 0; i < shnum; i++) sechdrs[i].sh_entsize = kUnplaced;
  for (int init = 0; init < 2; init++) {
    u32 size = 0;
    for (u32 m = 0; m < 4; m++) {
      for (u32 i = 0; i < shnum; i++) {
        Elf32_Shdr* s = &sechdrs[i];
        if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
            s->sh_entsize != kUnplaced ||
            (strncmp(info->secstrings + s->sh_name, ".init", 5) == 0) != (init == 1))
          continue;
        u32 offset;
        if (!get_offset(&size, s, &offset)) {
          printk(KERN_ERR "%s: section %u cannot be placed (alignment %u, 0x%x bytes)\n",
                 mod->name, i, s->sh_addralign, s->sh_size);
          return -ENOEXEC;
        }
        s->sh_entsize = init ? offset | INIT_OFFSET_MASK : offset;
      }
      if (m == 0) (init ? info->init_text_size : info->core_text_size) = size;
    }
    (init ? info->init_size : info->core_size) = size;
  }
  return 0;
}

// Undefined symbols from the kernel's and other modules' exports; the others relative to their
// section (or the per-CPU block).
int simplify_symbols(module* mod, const load_info* info) {
  Elf32_Shdr* sechdrs = info->sechdrs;
  Elf32_Sym* sym = reinterpret_cast<Elf32_Sym*>(sechdrs[info->symindex].sh_addr);
  const char* strtab = reinterpret_cast<const char*>(sechdrs[info->strindex].sh_addr);
  u32 n = sechdrs[info->symindex].sh_size / sizeof(Elf32_Sym);
  int ret = 0;
  for (u32 i = 1; i < n; i++) {
    u32 shndx = sym[i].st_shndx;
    if (shndx == SHN_COMMON) {
      printk("%s: please compile with -fno-common\n", mod->name);
      return -ENOEXEC;
    }
    if (shndx == SHN_UNDEF) {
      const char* name = strtab + sym[i].st_name;
      module* owner;
      const unsigned long* crc;
      u32 flags;
      spin_lock_irqsave(&modlist_lock, flags);
      unsigned long value = __find_symbol(name, &owner, &crc, mod->license_gplok);
      if (value && !use_module(mod, owner)) value = 0;
      spin_unlock_irqrestore(&modlist_lock, flags);
      sym[i].st_value = value;
      if (!value && ELF32_ST_BIND(sym[i].st_info) != STB_WEAK) {
        printk(KERN_WARNING "%s: Unknown symbol %s\n", mod->name, name);
        ret = -ENOENT;
      }
      continue;
    }
    // Absolute symbols and the other reserved indices keep their value.
    if (shndx >= SHN_LORESERVE) continue;
    if (shndx == info->pcpuindex)
      sym[i].st_value += reinterpret_cast<u32>(mod->percpu);
    else
      sym[i].st_value += sechdrs[shndx].sh_addr;
  }
  return ret;
}

char elf_type(const Elf32_Sym* sym, const load_info* info) {
  const Elf32_Shdr* sechdrs = info->sechdrs;
  if (ELF32_ST_BIND(sym->st_info) == STB_WEAK) return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
  if (sym->st_shndx == SHN_UNDEF) return 'U';
  if (sym->st_shndx == SHN_ABS) return 'a';
  if (sym->st_shndx >= SHN_LORESERVE) return '?';
  const Elf32_Shdr* s = &sechdrs[sym->st_shndx];
  if (s->sh_flags & SHF_EXECINSTR) return 't';
  if ((s->sh_flags & SHF_ALLOC) && s->sh_type != SHT_NOBITS) return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
  if (s->sh_type == SHT_NOBITS) return 'b';
  if (strncmp(info->secstrings + s->sh_name, ".debug", 6) == 0) return 'n';
  return '?';
}

// Kept for traces and look-ups by name, each symbol with its nm letter.
void add_kallsyms(module* mod, const load_info* info) {
  mod->symtab = reinterpret_cast<Elf32_Sym*>(info->sechdrs[info->symindex].sh_addr);
  mod->num_symtab = info->sechdrs[info->symindex].sh_size / sizeof(Elf32_Sym);
  mod->strtab = reinterpret_cast<char*>(info->sechdrs[info->strindex].sh_addr);
  for (u32 i = 0; i < mod->num_symtab; i++) mod->symtab[i].st_info = (u8)elf_type(&mod->symtab[i], info);
}

// ---- obsolete parameters ----

int param_set_byte(const char* val, kernel_param* kp) {
  if (!val) return -EINVAL;
  char* endp;
  long l = simple_strtol(val, &endp, 0);
  if (endp == val || *endp || l < -128 || l > 127) return -EINVAL;
  *static_cast<s8*>(kp->arg) = (s8)l;
  return 0;
}

// Element setter of "c" parameters: the lengths were checked before.
int obsparm_copy_string(const char* val, kernel_param* kp) {
  strcpy(static_cast<char*>(kp->arg), val);
  return 0;
}

// The value list as an array of min to max elements of elemsize bytes at the parameter's
// address. The array setter counts at least one element; the minimum is checked here.
int obsolete_array(kernel_param* kp, const char* val, u32 min, u32 max, u32 elemsize,
                   param_set_fn set) {
  const obsolete_modparm* obsparm = static_cast<const obsolete_modparm*>(kp->arg);
  u32 num = 0;
  kparam_array array = {max, &num, set, nullptr, elemsize, obsparm->addr};
  kernel_param row = {kp->name, 0, param_array_set, nullptr, &array};
  int ret = param_array_set(val, &row);
  if (ret) return ret;
  if (num < min) {
    printk(KERN_ERR "%s: needs at least %i arguments\n", kp->name, (int)min);
    return -EINVAL;
  }
  return 0;
}

// The setter of an "__obsparm" row: its type text is [min[-max]] and a letter.
int set_obsolete(const char* val, kernel_param* kp) {
  const obsolete_modparm* obsparm = static_cast<const obsolete_modparm*>(kp->arg);
  if (!val) {
    printk(KERN_ERR "Parameter %s needs an argument\n", kp->name);
    return -EINVAL;
  }
  const char* type = obsparm->type;
  char* endp;
  u32 min = (u32)simple_strtol(type, &endp, 10), max;
  if (endp == type) {
    min = max = 1;
  } else if (*endp == '-') {
    max = (u32)simple_strtol(endp + 1, &endp, 10);
  } else {
    max = min;
  }
  switch (*endp) {
    case 'b': return obsolete_array(kp, val, min, max, 1, param_set_byte);
    case 'h': return obsolete_array(kp, val, min, max, sizeof(short), param_set_short);
    case 'i': return obsolete_array(kp, val, min, max, sizeof(int), param_set_int);
    case 'l': return obsolete_array(kp, val, min, max, sizeof(long), param_set_long);
    case 's': return obsolete_array(kp, val, min, max, sizeof(char*), param_set_charp);
    case 'c': {
      u32 maxsize = (u32)simple_strtol(endp + 1, &endp, 10);
      for (const char* p = val;; ) {
        size_t size = strcspn(p, ",");
        if (size >= maxsize) {
          printk(KERN_ERR "Parameter %s doesn't fit in %u chars.\n", kp->name, maxsize);
          return -EINVAL;
        }
        if (!p[size]) break;
        p += size + 1;
      }
      return obsolete_array(kp, val, min, max, maxsize, obsparm_copy_string);
    }
  }
  printk(KERN_ERR "Unknown obsolete parameter type %s\n", obsparm->type);
  return -EINVAL;
}

unsigned long find_local_symbol(const load_info* info, const char* name) {
  const Elf32_Shdr* symsec = &info->sechdrs[info->symindex];
  const Elf32_Sym* sym = reinterpret_cast<const Elf32_Sym*>(symsec->sh_addr);
  const char* strtab = reinterpret_cast<const char*>(info->sechdrs[info->strindex].sh_addr);
  for (u32 i = 1; i < symsec->sh_size / sizeof(Elf32_Sym); i++)
    if (sym[i].st_shndx != SHN_UNDEF && strcmp(name, strtab + sym[i].st_name) == 0)
      return sym[i].st_value;
  return 0;
}

int obsolete_params(module* mod, const load_info* info) {
  obsolete_modparm* obsparm = reinterpret_cast<obsolete_modparm*>(info->sechdrs[info->obsparmindex].sh_addr);
  u32 num = info->sechdrs[info->obsparmindex].sh_size / sizeof(obsolete_modparm);
  kernel_param* kp = static_cast<kernel_param*>(kmalloc(sizeof(kernel_param) * (num ? num : 1), GFP_KERNEL));
  if (!kp) return -ENOMEM;
  int ret = 0;
  for (u32 i = 0; i < num; i++) {
    // A text filling its whole field ends there.
    obsparm[i].name[sizeof obsparm[i].name - 1] = 0;
    obsparm[i].type[sizeof obsparm[i].type - 1] = 0;
    kp[i] = {obsparm[i].name, 0, set_obsolete, nullptr, &obsparm[i]};
    obsparm[i].addr = reinterpret_cast<void*>(find_local_symbol(info, obsparm[i].name));
    if (!obsparm[i].addr) {
      printk("%s: falsely claims to have parameter %s\n", mod->name, obsparm[i].name);
      ret = -EINVAL;
      break;
    }
  }
  if (!ret) ret = parse_args(mod->name, mod->args, kp, num, nullptr);
  kfree(kp);
  return ret;
}

void free_headers(load_info* info) {
  if (info->sechdrs_bytes > PAGE_SIZE)
    vfree(info->sechdrs);
  else
    kfree(info->sechdrs);
  info->sechdrs = nullptr;
}

// The undoing of load_module, in reverse, from the step it reached.
enum class Reached { image, args, percpu, core, init, linked, relocated };

struct loading {
  load_info info;
  module* mod;  // the record: in the image until the sections are copied
  char* args;
  void* percpu;
  void* core;
  void* init;
};

void undo(loading* l, Reached reached) {
  switch (reached) {
    case Reached::relocated:
      module_arch_cleanup(l->mod);
      [[fallthrough]];
    case Reached::linked:
      module_unload_free(l->mod);
      [[fallthrough]];
    case Reached::init:
      module_free(l->mod, l->init);
      [[fallthrough]];
    case Reached::core:
      module_free(l->mod, l->core);
      [[fallthrough]];
    case Reached::percpu:
      if (l->percpu) percpu_modfree(l->percpu);
      [[fallthrough]];
    case Reached::args:
      kfree(l->args);
      [[fallthrough]];
    case Reached::image:
      free_headers(&l->info);
      vfree(l->info.hdr);
  }
}

// Steps 1 to 8: the copy, its checks and the arguments; the record still lies in the image.
int read_and_check(loading* l, void* umod, unsigned long len, const char* uargs) {
  load_info* info = &l->info;
  if (len < sizeof(Elf32_Ehdr)) return -ENOEXEC;
  if (len > kMaxImage) return -ENOMEM;
  Elf32_Ehdr* hdr = static_cast<Elf32_Ehdr*>(vmalloc(len));
  if (!hdr) return -ENOMEM;
  info->hdr = hdr;
  info->len = len;
  int err = -EFAULT;
  if (copy_from_user(hdr, umod, len) != 0) goto fail;
  err = -ENOEXEC;
  if (hdr->e_ident[0] != ELFMAG0 || hdr->e_ident[1] != ELFMAG1 || hdr->e_ident[2] != ELFMAG2 ||
      hdr->e_ident[3] != ELFMAG3 || hdr->e_type != ET_REL ||
      (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) || hdr->e_shentsize != sizeof(Elf32_Shdr))
    goto fail;
  err = check_sections(info);
  if (err) goto fail;
  // Every refusal below is -ENOEXEC, up to the arguments.
  err = -ENOEXEC;
  info->modindex = find_sec(info, ".gnu.linkonce.this_module");
  if (!info->modindex) {
    printk(KERN_WARNING "No module found in object\n");
    goto fail;
  }
  {
    const Elf32_Shdr* s = &info->sechdrs[info->modindex];
    l->mod = reinterpret_cast<module*>(s->sh_addr);
    // The record must be loaded with the core area and be whole, its name terminated. Until
    // its copy lies in the core area it is only read: the image's bytes may be another
    // section's too.
    if (s->sh_type == SHT_NOBITS || !(s->sh_flags & SHF_ALLOC) || s->sh_size < sizeof(module) ||
        !memchr(l->mod->name, 0, MODULE_NAME_LEN)) {
      printk(KERN_ERR "Module record section of %u bytes is not a module\n", s->sh_size);
      goto fail;
    }
  }
  info->exportindex = find_sec(info, "__ksymtab");
  info->gplindex = find_sec(info, "__ksymtab_gpl");
  info->crcindex = find_sec(info, "__kcrctab");
  info->gplcrcindex = find_sec(info, "__kcrctab_gpl");
  info->setupindex = find_sec(info, "__param");
  info->exindex = find_sec(info, "__ex_table");
  info->obsparmindex = find_sec(info, "__obsparm");
  info->versindex = find_sec(info, "__versions");
  info->infoindex = find_sec(info, ".modinfo");
  info->pcpuindex = find_sec(info, ".data.percpu");
  if (info->infoindex && info->sechdrs[info->infoindex].sh_type == SHT_NOBITS) {
    printk(KERN_ERR "%s: module information without contents\n", l->mod->name);
    goto fail;
  }
  info->sechdrs[info->infoindex].sh_flags &= ~SHF_ALLOC;
  info->sechdrs[info->symindex].sh_flags |= SHF_ALLOC;
  info->sechdrs[info->strindex].sh_flags |= SHF_ALLOC;
  {
    const char* modmagic = get_modinfo(info, "vermagic");
    if (!modmagic) {
      tainted |= TAINT_FORCED_MODULE;
      printk(KERN_WARNING "%s: no version magic, tainting kernel.\n", l->mod->name);
    } else if (strcmp(modmagic, vermagic) != 0) {
      printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", l->mod->name, modmagic, vermagic);
      goto fail;
    }
  }
  if (info->pcpuindex) {
    const Elf32_Shdr* s = &info->sechdrs[info->pcpuindex];
    u32 align = s->sh_addralign ? s->sh_addralign : 1;
    if (!is_power_of_two(align) || align > SMP_CACHE_BYTES) {
      printk(KERN_ERR "%s: per-cpu alignment %u refused\n", l->mod->name, s->sh_addralign);
      goto fail;
    }
  }
  {
    long arglen = strnlen_user(uargs, 0x7FFFFFFF);
    err = -EFAULT;
    if (arglen == 0) goto fail;
    err = -ENOMEM;
    l->args = static_cast<char*>(kmalloc((size_t)arglen, GFP_KERNEL));
    if (!l->args) goto fail;
    err = -EFAULT;
    if (copy_from_user(l->args, uargs, (unsigned long)arglen) != 0) goto fail_args;
    // The caller's string may have changed between the two reads.
    l->args[arglen - 1] = 0;
  }
  err = -EEXIST;
  if (find_module(l->mod->name)) goto fail_args;
  err = module_frob_arch_sections(hdr, info->sechdrs, info->secstrings, l->mod);
  if (err < 0) goto fail_args;
  return 0;
fail_args:
  undo(l, Reached::args);
  return err;
fail:
  undo(l, Reached::image);
  return err;
}

module* load_module(void* umod, unsigned long len, const char* uargs) {
  loading l = {};
  int err = read_and_check(&l, umod, len, uargs);
  if (err) return ERR_PTR<module>(err);
  load_info* info = &l.info;
  Elf32_Shdr* sechdrs = info->sechdrs;
  module* mod = l.mod;
  Reached reached = Reached::args;

  if (info->pcpuindex) {
    const Elf32_Shdr* s = &sechdrs[info->pcpuindex];
    l.percpu = percpu_modalloc(s->sh_size, s->sh_addralign ? s->sh_addralign : 1);
    err = -ENOMEM;
    if (!l.percpu) goto cleanup;
    sechdrs[info->pcpuindex].sh_flags &= ~SHF_ALLOC;
  }
  reached = Reached::percpu;

  err = layout_sections(mod, info);
  if (err) goto cleanup;
  err = -ENOMEM;
  l.core = module_alloc(info->core_size);
  if (!l.core) goto cleanup;
  memset(l.core, 0, info->core_size);
  reached = Reached::core;
  l.init = module_alloc(info->init_size);
  if (!l.init && info->init_size) goto cleanup;
  if (l.init) memset(l.init, 0, info->init_size);
  reached = Reached::init;

  for (u32 i = 0; i < info->hdr->e_shnum; i++) {
    Elf32_Shdr* s = &sechdrs[i];
    if (!(s->sh_flags & SHF_ALLOC)) continue;
    u8* dest = s->sh_entsize & INIT_OFFSET_MASK
                   ? static_cast<u8*>(l.init) + (s->sh_entsize & ~INIT_OFFSET_MASK)
                   : static_cast<u8*>(l.core) + s->sh_entsize;
    if (s->sh_type != SHT_NOBITS) memcpy(dest, reinterpret_cast<void*>(s->sh_addr), s->sh_size);
    s->sh_addr = reinterpret_cast<u32>(dest);
  }
  // The record now lies in the core area. The loader fills all of it but what the module
  // declares: its name, init, exit and unsafe mark.
  mod = l.mod = reinterpret_cast<module*>(sechdrs[info->modindex].sh_addr);
  {
    int (*init)(void) = mod->init;
    void (*exit)(void) = mod->exit;
    s32 unsafe = mod->unsafe;
    char name[MODULE_NAME_LEN];
    memcpy(name, mod->name, sizeof name);
    memset(mod, 0, sizeof *mod);
    memcpy(mod->name, name, sizeof name);
    mod->init = init;
    mod->exit = exit;
    mod->unsafe = unsafe;
  }
  mod->state = MODULE_STATE_COMING;
  mod->module_core = l.core;
  mod->module_init = l.init;
  mod->core_size = info->core_size;
  mod->init_size = info->init_size;
  mod->core_text_size = info->core_text_size;
  mod->init_text_size = info->init_text_size;
  mod->percpu = l.percpu;
  if (info->pcpuindex) {
    const Elf32_Shdr* s = &sechdrs[info->pcpuindex];
    if (s->sh_type == SHT_NOBITS)
      memset(l.percpu, 0, s->sh_size);
    else
      memcpy(l.percpu, reinterpret_cast<void*>(s->sh_addr), s->sh_size);
  }
  module_unload_init(mod);

  {
    const char* license = get_modinfo(info, "license");
    if (!license) license = "unspecified";
    mod->license_gplok = license_is_gpl_compatible(license);
    if (!mod->license_gplok) {
      printk(KERN_WARNING "%s: module license '%s' taints kernel.\n", mod->name, license);
      tainted |= TAINT_PROPRIETARY_MODULE;
    }
  }

  reached = Reached::linked;
  err = simplify_symbols(mod, info);
  if (err < 0) goto cleanup;

  mod->syms = reinterpret_cast<const kernel_symbol*>(sechdrs[info->exportindex].sh_addr);
  mod->num_syms = sechdrs[info->exportindex].sh_size / sizeof(kernel_symbol);
  if (info->crcindex) mod->crcs = reinterpret_cast<const unsigned long*>(sechdrs[info->crcindex].sh_addr);
  mod->gpl_syms = reinterpret_cast<const kernel_symbol*>(sechdrs[info->gplindex].sh_addr);
  mod->num_gpl_syms = sechdrs[info->gplindex].sh_size / sizeof(kernel_symbol);
  if (info->gplcrcindex)
    mod->gpl_crcs = reinterpret_cast<const unsigned long*>(sechdrs[info->gplcrcindex].sh_addr);

  for (u32 i = 1; i < info->hdr->e_shnum; i++) {
    u32 target = sechdrs[i].sh_info;
    if (target >= info->hdr->e_shnum || !(sechdrs[target].sh_flags & SHF_ALLOC)) continue;
    // The kept symbols were checked as they are: their tables are never a relocation's target.
    if ((sechdrs[i].sh_type == SHT_REL || sechdrs[i].sh_type == SHT_RELA) &&
        (target == info->symindex || target == info->strindex)) {
      printk(KERN_ERR "module %s: relocation of its symbol table\n", mod->name);
      err = -ENOEXEC;
      goto cleanup;
    }
    const char* strtab = reinterpret_cast<const char*>(sechdrs[info->strindex].sh_addr);
    if (sechdrs[i].sh_type == SHT_REL)
      err = apply_relocate(sechdrs, strtab, info->symindex, i, mod);
    else if (sechdrs[i].sh_type == SHT_RELA)
      err = apply_relocate_add(sechdrs, strtab, info->symindex, i, mod);
    if (err < 0) goto cleanup;
  }
  reached = Reached::relocated;
  // A relocation may have written into the record's name.
  mod->name[MODULE_NAME_LEN - 1] = 0;

  mod->num_exentries = sechdrs[info->exindex].sh_size / sizeof(exception_table_entry);
  mod->extable = reinterpret_cast<exception_table_entry*>(sechdrs[info->exindex].sh_addr);
  sort_extable(mod->extable, mod->extable + mod->num_exentries);

  add_kallsyms(mod, info);

  err = module_finalize(info->hdr, sechdrs, mod);
  if (err < 0) goto cleanup;
  mod->args = l.args;

  if (info->obsparmindex) {
    err = obsolete_params(mod, info);
    if (info->setupindex)
      printk(KERN_WARNING "%s: Ignoring new-style parameters in presence of obsolete ones\n", mod->name);
  } else {
    err = parse_args(mod->name, mod->args,
                     reinterpret_cast<kernel_param*>(sechdrs[info->setupindex].sh_addr),
                     sechdrs[info->setupindex].sh_size / sizeof(kernel_param), nullptr);
  }
  if (err < 0) goto cleanup;

  // A module without its own init or exit gets the kernel's.
  if (!mod->init) mod->init = init_module;
  if (!mod->exit) mod->exit = cleanup_module;

  free_headers(info);
  vfree(info->hdr);
  return mod;

cleanup:
  undo(&l, reached);
  return ERR_PTR<module>(err);
}

// With module_mutex held.
void free_module(module* mod) {
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  list_del(&mod->list);
  spin_unlock_irqrestore(&modlist_lock, flags);
  module_arch_cleanup(mod);
  module_unload_free(mod);
  module_free(mod, mod->module_init);
  kfree(mod->args);
  if (mod->percpu) percpu_modfree(mod->percpu);
  // The record lies in the core area: last.
  module_free(mod, mod->module_core);
}

}  // namespace

long sys_init_module(void* umod, unsigned long len, const char* uargs) {
  if (!capable(CAP_SYS_MODULE)) return -EPERM;
  if (down_interruptible(&module_mutex) != 0) return -EINTR;
  module* mod = load_module(umod, len, uargs);
  if (IS_ERR(mod)) {
    up(&module_mutex);
    return PTR_ERR(mod);
  }
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  list_add(&mod->list, &modules);
  spin_unlock_irqrestore(&modlist_lock, flags);
  up(&module_mutex);

  down(&notify_mutex);
  notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
  up(&notify_mutex);

  int ret = mod->init();
  if (ret < 0) {
    mod->state = MODULE_STATE_GOING;
    synchronize_kernel();
    if (mod->unsafe) {
      printk(KERN_ERR "%s: module is now stuck!\n", mod->name);
    } else {
      module_put(mod);
      down(&module_mutex);
      free_module(mod);
      up(&module_mutex);
    }
    return ret;
  }

  down(&module_mutex);
  mod->state = MODULE_STATE_LIVE;
  module_put(mod);
  module_free(mod, mod->module_init);
  mod->module_init = nullptr;
  mod->init_size = 0;
  mod->init_text_size = 0;
  up(&module_mutex);
  return 0;
}

// ---- unloading ----

namespace {

// The stop step, with interrupts disabled in place of stopping other processors: a module
// still referenced is not marked going when the caller will not wait.
int try_stop_module(module* mod, unsigned int flags) {
  u32 saved = cpu_save_flags();
  cpu_cli();
  int ret = 0;
  if ((flags & O_NONBLOCK) && module_refcount(mod) != 0)
    ret = -EWOULDBLOCK;
  else
    mod->state = MODULE_STATE_GOING;
  cpu_restore_flags(saved);
  return ret;
}

// Sleeps until the last reference is dropped; the state is set before the count is read, so a
// drop between the two still finds the task to wake.
void wait_for_zero_refcount(module* mod) {
  up(&module_mutex);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (module_refcount(mod) == 0) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  down(&module_mutex);
}

}  // namespace

long sys_delete_module(const char* name_user, unsigned int flags) {
  if (!capable(CAP_SYS_MODULE)) return -EPERM;
  char name[MODULE_NAME_LEN];
  if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0) return -EFAULT;
  name[MODULE_NAME_LEN - 1] = 0;
  if (down_interruptible(&module_mutex) != 0) return -EINTR;

  long ret = 0;
  module* mod = find_module(name);
  if (!mod) {
    ret = -ENOENT;
  } else if (!list_empty(&mod->modules_which_use_me)) {
    ret = -EWOULDBLOCK;
  } else if (mod->state != MODULE_STATE_LIVE) {
    ret = -EBUSY;
  } else if ((mod->init != init_module && mod->exit == cleanup_module) || mod->unsafe) {
    ret = -EBUSY;
  } else {
    task_struct* waiter = mod->waiter;
    mod->waiter = current;
    ret = try_stop_module(mod, flags);
    if (ret != 0) {
      // Still live: whoever waited before keeps the wake-up.
      mod->waiter = waiter;
    } else {
      if (module_refcount(mod) != 0) wait_for_zero_refcount(mod);
      up(&module_mutex);
      mod->exit();
      down(&module_mutex);
      free_module(mod);
    }
  }
  up(&module_mutex);
  return ret;
}

// ---- the module side of symbol and exception look-ups ----

namespace {

const char* get_ksymbol(module* mod, unsigned long addr, unsigned long* size, unsigned long* offset) {
  unsigned long nextval;
  if (within(addr, mod->module_init, mod->init_size))
    nextval = reinterpret_cast<unsigned long>(mod->module_init) + mod->init_text_size;
  else
    nextval = reinterpret_cast<unsigned long>(mod->module_core) + mod->core_text_size;
  u32 best = 0;
  for (u32 i = 1; i < mod->num_symtab; i++) {
    const Elf32_Sym* s = &mod->symtab[i];
    if (s->st_shndx == SHN_UNDEF || mod->strtab[s->st_name] == 0) continue;
    if (s->st_value <= addr && s->st_value > mod->symtab[best].st_value) best = i;
    if (s->st_value > addr && s->st_value < nextval) nextval = s->st_value;
  }
  if (!best) return nullptr;
  *size = nextval - mod->symtab[best].st_value;
  *offset = addr - mod->symtab[best].st_value;
  return mod->strtab + mod->symtab[best].st_name;
}

unsigned long mod_find_symname(module* mod, const char* name) {
  for (u32 i = 0; i < mod->num_symtab; i++)
    if (strcmp(name, mod->strtab + mod->symtab[i].st_name) == 0) return mod->symtab[i].st_value;
  return 0;
}

}  // namespace

const char* module_address_lookup(unsigned long addr, unsigned long* size, unsigned long* offset,
                                  char** modname) {
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    if (within(addr, mod->module_init, mod->init_size) || within(addr, mod->module_core, mod->core_size)) {
      *modname = mod->name;
      return get_ksymbol(mod, addr, size, offset);
    }
  }
  return nullptr;
}

module* module_get_kallsym(unsigned int symnum, unsigned long* value, char* type,
                           char namebuf[KSYM_NAME_LEN + 1]) {
  down(&module_mutex);
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    if (symnum < mod->num_symtab) {
      *value = mod->symtab[symnum].st_value;
      *type = (char)mod->symtab[symnum].st_info;
      strncpy(namebuf, mod->strtab + mod->symtab[symnum].st_name, KSYM_NAME_LEN);
      namebuf[KSYM_NAME_LEN] = 0;
      up(&module_mutex);
      return mod;
    }
    symnum -= mod->num_symtab;
  }
  up(&module_mutex);
  return nullptr;
}

// "mod:sym" looks in that module alone; the caller's text is only read.
unsigned long module_kallsyms_lookup_name(const char* name) {
  const char* colon = strchr(name, ':');
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    if (colon) {
      size_t n = (size_t)(colon - name);
      if (strlen(mod->name) != n || strncmp(mod->name, name, n) != 0) continue;
      return mod_find_symname(mod, colon + 1);
    }
    unsigned long value = mod_find_symname(mod, name);
    if (value) return value;
  }
  return 0;
}

const exception_table_entry* search_module_extables(unsigned long addr) {
  const exception_table_entry* e = nullptr;
  u32 flags;
  spin_lock_irqsave(&modlist_lock, flags);
  list_head* pos;
  list_for_each(pos, &modules) {
    module* mod = list_entry(pos, module, list);
    if (mod->num_exentries == 0) continue;
    e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
    if (e) break;
  }
  spin_unlock_irqrestore(&modlist_lock, flags);
  return e;
}

}  // namespace tavro
