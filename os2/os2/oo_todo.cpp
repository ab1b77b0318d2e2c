// Kernel paths Linux code takes that mean nothing on OS/2. Each reports itself and returns
// without an effect; the caller goes on as if the work had been done.
#include "os2/qv_host_services.h"

namespace tavro {

namespace {
constexpr const char kModule[] = "oo_todo";
}  // namespace

int install_file_pte(struct mm_struct*, struct vm_area_struct*, unsigned long, unsigned long,
                     unsigned long) {
  QV_not_implemented("install_file_pte", kModule);
  return 0;
}

int install_page(struct mm_struct*, struct vm_area_struct*, unsigned long, struct page*,
                 unsigned long) {
  QV_not_implemented("install_page", kModule);
  return 0;
}

int shmem_zero_setup(struct vm_area_struct*) {
  QV_not_implemented("shmem_zero_setup", kModule);
  return 0;
}

void refrigerator(unsigned long) { QV_not_implemented("refrigerator", kModule); }

int lower_zone_protection_sysctl_handler(struct ctl_table*, int, struct file*, void*, size_t*) {
  QV_not_implemented("lower_zone_protection_sysctl_handler", kModule);
  return 0;
}

int min_free_kbytes_sysctl_handler(struct ctl_table*, int, struct file*, void*, size_t*) {
  QV_not_implemented("min_free_kbytes_sysctl_handler", kModule);
  return 0;
}

// No memory here lies out of a device's reach (ring 0 reaches every page, no device does DMA),
// so the bio stays as it is, silently: every request passes here.
void blk_queue_bounce(struct request_queue*, struct bio**) {}

struct pci_dev* pci_find_device(unsigned int, unsigned int, const struct pci_dev*) {
  QV_not_implemented("pci_find_device", kModule);
  return nullptr;
}

void mxcsr_feature_mask_init(void) { QV_not_implemented("mxcsr_feature_mask_init", kModule); }
void dmi_scan_machine(void) { QV_not_implemented("dmi_scan_machine", kModule); }
void get_smp_config(void) { QV_not_implemented("get_smp_config", kModule); }
void find_smp_config(void) { QV_not_implemented("find_smp_config", kModule); }
void smp_cpus_done(unsigned int) { QV_not_implemented("smp_cpus_done", kModule); }
void disable_early_printk(void) { QV_not_implemented("disable_early_printk", kModule); }

int dump_fpu(struct pt_regs*, struct user_i387_struct*) {
  QV_not_implemented("dump_fpu", kModule);
  return 0;
}

void do_syscall_trace(struct pt_regs*, int) { QV_not_implemented("do_syscall_trace", kModule); }

// The gate goes on with the frame this returns, and the eflags word of a system-call frame is
// whatever lay on the caller's stack, so the virtual-8086 bit may be set by chance: hand back
// the frame unchanged (a vm86 frame begins with the ordinary one) rather than none.
struct pt_regs* save_v86_state(struct kernel_vm86_regs* regs) {
  QV_not_implemented("save_v86_state", kModule);
  return reinterpret_cast<struct pt_regs*>(regs);
}

void ptrace_disable(struct task_struct*) { QV_not_implemented("ptrace_disable", kModule); }

}  // namespace tavro
