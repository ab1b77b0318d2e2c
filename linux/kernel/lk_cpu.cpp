// The CPU notifier chain and the bring-up of a processor, which nothing asks for here: one
// processor is online for good.
#include "asm/errno.h"
#include "linux/cpu.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/smp.h"

namespace tavro {

// Keeps a chain of callbacks for processor events and walks it while a processor is brought up.
// cpucontrol is held throughout each operation, so the chain cannot change under cpu_up. A
// bring-up announces CPU_UP_PREPARE, starts the processor, then announces CPU_ONLINE, or
// CPU_UP_CANCELED if a step failed.
notifier_block* cpu_chain;
DECLARE_MUTEX(cpucontrol);

int register_cpu_notifier(notifier_block* nb) {
  if (down_interruptible(&cpucontrol)) return -EINTR;
  int ret = notifier_chain_register(&cpu_chain, nb);
  up(&cpucontrol);
  return ret;
}
EXPORT_SYMBOL(register_cpu_notifier);

void unregister_cpu_notifier(notifier_block* nb) {
  // Waits uninterruptibly, as a void function could not report that the block is still on the
  // chain.
  down(&cpucontrol);
  notifier_chain_unregister(&cpu_chain, nb);
  up(&cpucontrol);
}
EXPORT_SYMBOL(unregister_cpu_notifier);

int cpu_up(unsigned int cpu) {
  if (down_interruptible(&cpucontrol)) return -EINTR;
  int ret;
  void* hcpu = reinterpret_cast<void*>(cpu);
  if (cpu_online(cpu)) {
    ret = -EINVAL;
    // Skips out_notify: nothing was announced, so nothing is cancelled.
    goto out;
  }
  if (notifier_call_chain(&cpu_chain, CPU_UP_PREPARE, hcpu) == NOTIFY_BAD) {
    printk("%s: attempt to bring up CPU %u failed\n", "cpu_up", cpu);
    ret = -EINVAL;
    goto out_notify;
  }
  ret = __cpu_up(cpu);
  if (ret) goto out_notify;
  if (!cpu_online(cpu)) {
    QV_BUG("lk_cpu", __LINE__);
    ret = -EIO;
    goto out_notify;
  }
  notifier_call_chain(&cpu_chain, CPU_ONLINE, hcpu);
out_notify:
  if (ret) notifier_call_chain(&cpu_chain, CPU_UP_CANCELED, hcpu);
out:
  up(&cpucontrol);
  return ret;
}

}  // namespace tavro
