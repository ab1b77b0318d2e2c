// Execution domains: the personalities a task's system calls follow, the list modules add
// theirs to, and the personality call.
#include "asm/errno.h"
#include "linux/fs_struct.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/kmod.h"
#include "linux/module.h"
#include "linux/personality.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/spinlock.h"
#include "linux/sysctl.h"
#include "linux/syscalls.h"

namespace tavro {

// An execution domain's link lies at an aligned offset of it.
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Signal i is signal i.
u32 ident_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                     16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

}  // namespace

// Serves personality 0 only and has no module. Later domains are linked ahead of it, so it stays
// last in the list. One table serves both directions because the identity map is its own inverse.
exec_domain default_exec_domain = {
    .name = "Linux",
    .handler = default_handler,
    .pers_low = 0,
    .pers_high = 0,
    .signal_map = ident_map,
    .signal_invmap = ident_map,
};

namespace {

exec_domain* exec_domains = &default_exec_domain;
rwlock_t exec_domains_lock = RW_LOCK_UNLOCKED;

constexpr u32 kPersLcall7 = 0x0400000D;  // the personality of segment 0x27's gate

// The first domain serving pers whose module can be pinned, or null; the caller holds the
// read side of exec_domains_lock.
exec_domain* find_domain(u32 pers) {
  // Both ends of the range are inclusive, and later registrations are met first. A successful
  // try_module_get leaves a reference that the caller must drop.
  for (exec_domain* ep = exec_domains; ep; ep = ep->next)
    if (pers >= ep->pers_low && pers <= ep->pers_high && try_module_get(ep->module)) return ep;
  return nullptr;
}

}  // namespace

u32 abi_defhandler_coff = 0x07000003;
u32 abi_defhandler_elf = 0;
// The personality default_handler gives a task entering through segment 7. Lookup uses only its
// low byte, 1.
u32 abi_defhandler_lcall7 = 0x04100001;
u32 abi_defhandler_libcso = 0x04100001;
int abi_traceflg;
int abi_fake_utsname;
EXPORT_SYMBOL(abi_defhandler_coff);
EXPORT_SYMBOL(abi_defhandler_elf);
EXPORT_SYMBOL(abi_defhandler_lcall7);
EXPORT_SYMBOL(abi_defhandler_libcso);
EXPORT_SYMBOL(abi_traceflg);
EXPORT_SYMBOL(abi_fake_utsname);

// The gate of a foreign personality: the personality its segment stands for, then that
// domain's handler, or SIGSEGV when it has none of its own.
void default_handler(int segment, pt_regs* regp) {
  u32 pers = segment == 7 ? abi_defhandler_lcall7 : segment == 0x27 ? kPersLcall7 : 0;
  if (current->personality != pers) __set_personality(pers);
  // Read after the switch, since __set_personality may have replaced the domain.
  exec_domain* ep = current_thread_info()->exec_domain;
  // The default domain's handler is this very function, so calling it without the test would
  // recurse without end.
  if (ep->handler != default_handler) {
    ep->handler(segment, regp);
    return;
  }
  send_sig(SIGSEGV, current, 1);
}

// Returns a domain with its module pinned. Only the low byte selects it: 0x04100001 looks for 1,
// and the bits above it play no part.
exec_domain* lookup_exec_domain(u32 personality) {
  u32 pers = personality & 0xFF;
  read_lock(&exec_domains_lock);
  exec_domain* ep = find_domain(pers);
  read_unlock(&exec_domains_lock);
  if (ep) return ep;
  // Sleeps until modprobe is done, so the lock is released around it. The result is ignored
  // because the second search shows whether a domain was registered.
  request_module("personality-%ld", (long)pers);
  read_lock(&exec_domains_lock);
  ep = find_domain(pers);
  read_unlock(&exec_domains_lock);
  // The fallback is not pinned, which is sound because default_exec_domain has no module.
  return ep ? ep : &default_exec_domain;
}

int register_exec_domain(exec_domain* ep) {
  if (!ep) return -EINVAL;
  if (ep->next) return -EBUSY;
  int err = 0;
  write_lock(&exec_domains_lock);
  // A null next does not prove that ep is unlinked, as the last domain in the list has one too;
  // hence the walk.
  for (exec_domain* tmp = exec_domains; tmp; tmp = tmp->next)
    if (tmp == ep) err = -EBUSY;
  if (!err) {
    ep->next = exec_domains;
    exec_domains = ep;
  }
  write_unlock(&exec_domains_lock);
  return err;
}
EXPORT_SYMBOL(register_exec_domain);

int unregister_exec_domain(exec_domain* ep) {
  int err = -EINVAL;
  write_lock(&exec_domains_lock);
  // link points at the pointer that leads to each domain, so removing the first needs no special
  // case.
  for (exec_domain** link = &exec_domains; *link; link = &(*link)->next)
    if (*link == ep) {
      *link = ep->next;
      // register_exec_domain refuses a domain whose next is set, so clearing it lets this one be
      // registered again.
      ep->next = nullptr;
      err = 0;
      break;
    }
  write_unlock(&exec_domains_lock);
  return err;
}
EXPORT_SYMBOL(unregister_exec_domain);

// The lookup's module reference either passes to the task with the new domain or is dropped on the
// way out. The steps that can fail come before any change to the personality or domain, so -ENOMEM
// leaves both as they were.
int __set_personality(u32 personality) {
  exec_domain* ep = lookup_exec_domain(personality);
  thread_info* ti = current_thread_info();
  task_struct* me = current;
  if (ep == ti->exec_domain) {
    me->personality = personality;
    // The task already holds a reference for this domain, so the lookup's second one goes back.
    module_put(ep->module);
    return 0;
  }
  // The alternative root belongs to the domain: a shared file-system record gets a copy first.
  if (atomic_read(&me->fs->count) != 1) {
    fs_struct* fsp = copy_fs_struct(me->fs);
    if (!fsp) {
      module_put(ep->module);
      return -ENOMEM;
    }
    fs_struct* old = me->fs;
    me->fs = fsp;
    put_fs_struct(old);
  }
  exec_domain* oep = ti->exec_domain;
  me->personality = personality;
  ti->exec_domain = ep;
  // Takes no argument and works from the current task, so the new personality has to be in place
  // first.
  set_fs_altroot();
  // Gives back the reference the task held for its former domain.
  module_put(oep->module);
  return 0;
}
EXPORT_SYMBOL(__set_personality);

int get_exec_domain_list(char* page) {
  int len = 0;
  read_lock(&exec_domains_lock);
  // A new line is begun only while fewer than 4016 bytes are used, so a long list is cut short.
  for (exec_domain* ep = exec_domains; ep && len < 4016; ep = ep->next)
    len += sprintf(page + len, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
                   ep->module ? ep->module->name : "kernel");
  read_unlock(&exec_domains_lock);
  return len;
}

// 0xFFFFFFFF only asks: nothing changes and the present personality is returned. A successful
// change returns the previous one.
long sys_personality(unsigned long personality) {
  u32 old = current->personality;
  if (personality != 0xFFFFFFFF && personality != old) {
    __set_personality((u32)personality);
    // Failure is detected from the task itself, since __set_personality stores the new value only
    // when it succeeds.
    if (current->personality != personality) return -EINVAL;
  }
  return (long)old;
}

namespace {

// The empty last entry ends the table. The four defhandler words go through an unsigned long
// handler, which fits because long is 32 bits wide here.
ctl_table abi_table[] = {
    {.ctl_name = ABI_DEFHANDLER_COFF, .procname = "defhandler_coff", .data = &abi_defhandler_coff,
     .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.ctl_name = ABI_DEFHANDLER_ELF, .procname = "defhandler_elf", .data = &abi_defhandler_elf,
     .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.ctl_name = ABI_DEFHANDLER_LCALL7, .procname = "defhandler_lcall7", .data = &abi_defhandler_lcall7,
     .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.ctl_name = ABI_DEFHANDLER_LIBCSO, .procname = "defhandler_libcso", .data = &abi_defhandler_libcso,
     .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_doulongvec_minmax},
    {.ctl_name = ABI_TRACE, .procname = "trace", .data = &abi_traceflg, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.ctl_name = ABI_FAKE_UTSNAME, .procname = "fake_utsname", .data = &abi_fake_utsname,
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {}};

ctl_table abi_root_table[] = {
    {.ctl_name = CTL_ABI, .procname = "abi", .mode = 0555, .child = abi_table}, {}};

int abi_register_sysctl(void) {
  register_sysctl_table(abi_root_table, 1);
  return 0;
}

}  // namespace

__initcall(abi_register_sysctl);

}  // namespace tavro
