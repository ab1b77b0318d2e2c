// oak_cpuid: the cpuid character device (major 203, minor = CPU). A read of 16 bytes at
// position n answers CPUID leaf n (EAX, EBX, ECX, EDX) of that CPU; the position stays at the
// leaf read last.
#include "asm/errno.h"
#include "asm/processor.h"
#include "asm/uaccess.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/smp.h"
#include "linux/smp_lock.h"
#include "os2/cpu.h"

namespace tavro {

namespace {

constexpr unsigned int CPUID_MAJOR = 203;

struct cpuid_command {
  u32 reg;
  u32* data;
};

void cpuid_smp_cpuid(void* cmd_block) {
  auto* cmd = static_cast<cpuid_command*>(cmd_block);
  cpuid(cmd->reg, &cmd->data[0], &cmd->data[1], &cmd->data[2], &cmd->data[3]);
}

void do_cpuid(int cpu, u32 reg, u32* data) {
  if (cpu == smp_processor_id()) {
    cpuid(reg, &data[0], &data[1], &data[2], &data[3]);
    return;
  }
  cpuid_command cmd = {reg, data};
  smp_call_function(cpuid_smp_cpuid, &cmd, 1, 1);
}

// The processor's record: CPU 0's is boot_cpu_data, which identification completed
// (cpu_data is never filled).
const cpuinfo_x86* cpu_record(unsigned int cpu) { return cpu == 0 ? &boot_cpu_data : &cpu_data[cpu]; }

loff_t cpuid_seek(file* file, loff_t offset, int orig) {
  lock_kernel();
  loff_t ret = unbounded_seek(file, offset, orig);
  unlock_kernel();
  return ret;
}

int cpuid_read(file* file, char* buf, unsigned int count, loff_t* ppos) {
  int cpu = (int)iminor(file->f_dentry->d_inode);
  if (count % 16) return -EINVAL;
  u32 reg = (u32)*ppos;
  char* tmp = buf;
  for (; count; count -= 16) {
    u32 data[4];
    do_cpuid(cpu, reg, data);
    if (copy_to_user(tmp, data, sizeof data)) return -EFAULT;
    tmp += 16;
    *ppos = reg++;
  }
  return (int)(tmp - buf);
}

// Without CPUID a read would be the invalid-opcode trap: the CPU's record says whether it has
// the instruction.
int cpuid_open(inode* inode, file*) {
  unsigned int cpu = iminor(inode);
  if (cpu >= NR_CPUS || !cpu_online(cpu)) return -ENXIO;
  if (cpu_record(cpu)->cpuid_level < 0) return -EIO;
  return 0;
}

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
file_operations cpuid_fops = {
    .owner = nullptr,
    .llseek = cpuid_seek,
    .read = cpuid_read,
    .open = cpuid_open,
};

int cpuid_init(void) {
  if (register_chrdev(CPUID_MAJOR, "cpu/cpuid", &cpuid_fops)) {
    printk(KERN_ERR "cpuid: unable to get major %d for cpuid\n", CPUID_MAJOR);
    return -EBUSY;
  }
  return 0;
}

void cpuid_exit(void) { unregister_chrdev(CPUID_MAJOR, "cpu/cpuid"); }

}  // namespace

__initcall(cpuid_init);
module_exit(cpuid_exit);

}  // namespace tavro
