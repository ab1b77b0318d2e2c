// Restart, halt and power-off requests, and the chain told of them.
#pragma once
#include "linux/notifier.h"

namespace tavro {

// Events of the reboot chain.
constexpr unsigned long SYS_RESTART = 0x0001;
constexpr unsigned long SYS_HALT = 0x0002;
constexpr unsigned long SYS_POWER_OFF = 0x0003;

// sys_reboot's magic words and commands.
constexpr u32 LINUX_REBOOT_MAGIC1 = 0xFEE1DEAD;
constexpr u32 LINUX_REBOOT_MAGIC2 = 0x28121969;
constexpr u32 LINUX_REBOOT_MAGIC2A = 0x05121996;
constexpr u32 LINUX_REBOOT_MAGIC2B = 0x16041998;
constexpr u32 LINUX_REBOOT_MAGIC2C = 0x20112000;
constexpr u32 LINUX_REBOOT_CMD_RESTART = 0x01234567;
constexpr u32 LINUX_REBOOT_CMD_HALT = 0xCDEF0123;
constexpr u32 LINUX_REBOOT_CMD_CAD_ON = 0x89ABCDEF;
constexpr u32 LINUX_REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr u32 LINUX_REBOOT_CMD_POWER_OFF = 0x4321FEDC;
constexpr u32 LINUX_REBOOT_CMD_RESTART2 = 0xA1B2C3D4;
constexpr u32 LINUX_REBOOT_CMD_SW_SUSPEND = 0xD000FCE2;

extern notifier_block* reboot_notifier_list;
int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);

// Ctrl-Alt-Del: 1 restarts at once (through the shared work queue), 0 sends SIGINT to cad_pid.
extern int C_A_D;
extern int cad_pid;
void ctrl_alt_del(void);

}  // namespace tavro
