// The CPU notifier chain: callbacks told when a processor comes up. With one processor online
// nothing brings another up, so the chain is only kept.
#pragma once
#include "asm/semaphore.h"
#include "linux/notifier.h"
#include "linux/sysdev.h"

namespace tavro {

// The chain's events.
constexpr unsigned long CPU_ONLINE = 0x0002;
constexpr unsigned long CPU_UP_PREPARE = 0x0003;
constexpr unsigned long CPU_UP_CANCELED = 0x0004;

extern notifier_block* cpu_chain;
// Taken around every change of the chain and every bring-up.
extern semaphore cpucontrol;

// 0, or -EINTR when the wait for cpucontrol was interrupted.
int register_cpu_notifier(notifier_block* nb);
void unregister_cpu_notifier(notifier_block* nb);
// Brings a processor up: 0, -EINVAL (online already, or refused by the chain) or -EINTR.
int cpu_up(unsigned int cpu);

// A processor in the device model, below the system devices' "cpu" class.
struct cpu {
  int node_id;  // always 0
  int no_control;
  sys_device sysdev;
} __packed;
static_assert(sizeof(cpu) == 68);
// A memory node, whose directory holds a link to each of its processors.
struct node {
  u32 cpumap;
  sys_device sysdev;
} __packed;
static_assert(sizeof(node) == 64);
extern sysdev_class cpu_sysdev_class;
// Start-up: the class "cpu".
int cpu_dev_init(void);
// The processor num as cpu<num>, linked from the node's directory when one is given: 0 or a
// negative errno.
int register_cpu(cpu* cpu, int num, node* root);

}  // namespace tavro
