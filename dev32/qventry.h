// The driver's 16-bit layer, its 32-bit entries, the DevHlp path and the stack pools.
//
// Routines of the 16-bit code object are `void name(stub16_regs*)` and extern "C": the device
// headers and the interrupt registrations name them by offset in that object. The 32-bit
// entries and the stack-switch routines are assembly and follow the plain stack convention.
#pragma once
#include "linux/types.h"
#include "os2/devhlp.h"
#include "os2/reqpkt.h"
#include "os2/stub16.h"

namespace tavro {

// ---- stack pools ----

// An entry of a stack pool or of the util list.
struct PDDStack {
  PDDStack* next;
  u32 base;   // lowest address of the 8 KB stack, 0 while none is attached
  u32 flags;  // PDDSTACK_*
  u16 pid;    // util entries only
  u16 tid;
} __packed;
static_assert(sizeof(PDDStack) == 16);
static_assert(__builtin_offsetof(PDDStack, base) == 4);
static_assert(__builtin_offsetof(PDDStack, flags) == 8);
static_assert(__builtin_offsetof(PDDStack, pid) == 12);
static_assert(__builtin_offsetof(PDDStack, tid) == 14);
typedef PDDStack UTLStack;

enum : u32 {
  PDDSTACK_INUSE = 0x01,
  PDDSTACK_CAPTURED = 0x04,
  PDDSTACK_ACKED = 0x08,
  PDDSTACK_FREEME = 0x10,
  // The captured task has exited: the entry's release lets go of its thread's reference.
  PDDSTACK_EXITED = 0x20,
};

constexpr u32 QV_STACK_SIZE = 8192;
constexpr u32 QV_THREAD_INFO_BYTES = 52;  // zeroed when a stack is first attached

extern u32 qv_max_alloc_aligned_retry;  // attempts at an 8 KB-aligned block [500]

extern "C" {
// Allocators answer a stack top or 0; freers answer 0, or non-zero for a top of no entry.
// Called on the kernel stack with interrupts disabled and SMP_Lock held.
u32 ZAV_StackFindFreeEntry(PDDStack** head);
u32 ZAV_StackAlloc(void);
u32 ZAV_StackFree(u32 top);
u32 ZAV_IrqStackAlloc(void);
u32 ZAV_IrqStackFree(u32 top);
u32 ZAV_UtilStackAlloc(void);
u32 ZAV_UtilStackFree(u32 top);

// Assembly. To32 moves the caller onto a stack from `alloc` and answers 0 there, or answers
// -1 on the old stack. To16 moves back to the kernel stack, hands the flat top to `freer` and
// answers `result` there. Both drop their arguments.
int ZAV_SwitchStackTo32(u32 (*alloc)(void));
int ZAV_SwitchStackTo16(u32 (*freer)(u32), u32 result);

// DevHlp without any stack switch, for code already on the kernel stack.
int ZAV_StackThunkDevHlp(devhlp_regs* r);

// fn(arg) on the thread's kernel stack, from a flat stack or from the kernel stack itself,
// the way DevHlp calls are made (for other OS/2 services called from a flat stack).
void qv_kernel_call(void (*fn)(void*), void* arg);
void qv_devhlp_farcall(devhlp_regs* r);
}

u32 ZAV_VMAllocHelper(u32 flags, u32 size);
u32 ZAV_VMFreeNoStackThunk(u32 address);
u32 ZAV_VMAllocAlignedNoStackThunk(u32 flags, u32 size);
u32 ZAV_AlignMemory(u32 address);
u32 ZAV_VMStackAlloc(u32 size);
// From a flat stack; on success stores the aligned address, the size allocated and the raw
// address, and answers the aligned address; 0 and nothing stored on failure.
u32 ZAV_VMAllocAligned(u32 flags, u32 size, u32* aligned, u32* allocated, u32* raw);

int QV_Init_PDDStack(PDDStack** head, u32 count, u32 step);
int QV_ReInit_Stacks(u32 count);

void GetTKSSBase(void);
void init_LIS(void);
u16 _qv_current_pid(void);
u16 _qv_current_tid(void);
int qv_set_alloc_aligned_retry(char* str);  // boot option "qv_alloc_aligned_retry="

// ---- the DevHlp path's and the switch's state ----

extern "C" {
extern u32 fInitStack;          // 1 once the driver first moved to a flat stack
extern volatile u16 SMP_Lock;   // the driver's one spin word: 0 free, 1 taken
extern u32 intSwitchStack, TKSSBase, privateStack;  // from the DOS tables
extern u32 fWrongDPL, SelRef, oldDPL;
extern u8 gdtsave[6];

void ZAV_FixSelDPL(void);
void ZAV_RestoreSelDPL(void);

// Interrupts disabled and SMP_Lock taken; answers the flags to give back to qv_switch_unlock.
u32 qv_switch_lock(void);
void qv_switch_unlock(u32 flags);

// ---- 32-bit entries (assembly) ----
u32 STRATEGY_(u32 packet);
u32 USTRATEGY_(u32 packet);
u32 IDC_(u32 function, u32 record);
u32 IRQHandler32(u32 line);

void iodelay32_(u32 count);
void ZAV_DisableIrqs(void);
}

int DevHlp_ModifiedDS(devhlp_regs* r);

// ---- the 16-bit layer ----

extern "C" {
extern os2_devhdr daemon_header, util_header, help_header, device_header;

// 16-bit data object, behind the headers.
extern u16 GDTSelectors[64];
extern u16 INIT_COUNT;      // 0 idle, 1-7 next phase, 0xFF all phases done
extern u16 InitPktSeg, InitPktOff;
extern u16 Irqs_Disabled;   // non-zero stops timer delivery
extern char DevHdrName[8];  // "TAVROH$"
extern char DaemonName[11]; // "TAVROD.EXE"
extern u16 qv_code16_end, qv_data16_end;

// 32-bit copies: far pointers whose offset words are set; the selector half of a code
// pointer is the 16-bit code object's selector, filled in by the loader.
extern u32 IRQHandler16_PTR[16];  // IRQHandler16_0_PTR .. IRQHandler16_15_PTR
extern u32 TimerHandler_PTR;
extern u32 GDTSelectors_PTR, INIT_COUNT_PTR;
extern u32 CodeEnd16, DataEnd16;

// Offset of a 16-bit routine or datum in its object.
u16 qv_text16_offset(const void* routine);
u16 qv_data16_offset(const void* datum);

void daemon_stub_strategy(stub16_regs* r);
void util_stub_strategy(stub16_regs* r);
void help_stub_strategy(stub16_regs* r);
void device_stub_strategy(stub16_regs* r);
void device_stub_idc(stub16_regs* r);
void IRQHandler16(stub16_regs* r);  // line number in eax
void IRQHandler16_0(stub16_regs* r);
void IRQHandler16_1(stub16_regs* r);
void IRQHandler16_2(stub16_regs* r);
void IRQHandler16_3(stub16_regs* r);
void IRQHandler16_4(stub16_regs* r);
void IRQHandler16_5(stub16_regs* r);
void IRQHandler16_6(stub16_regs* r);
void IRQHandler16_7(stub16_regs* r);
void IRQHandler16_8(stub16_regs* r);
void IRQHandler16_9(stub16_regs* r);
void IRQHandler16_10(stub16_regs* r);
void IRQHandler16_11(stub16_regs* r);
void IRQHandler16_12(stub16_regs* r);
void IRQHandler16_13(stub16_regs* r);
void IRQHandler16_14(stub16_regs* r);
void IRQHandler16_15(stub16_regs* r);
void TimerHandler16(stub16_regs* r);
}

// Interrupt results of IRQHandler32.
enum : u32 { QV_IRQ_CLAIMED = 0x10000, QV_IRQ_EOI = 0x20000 };

// INIT's 16-bit side. `ds` is the 16-bit data selector the caller runs with.
u16 device_init(u16 ds);
int openclose_devhelper(u16 ds);        // 0 or failure
u16 start_daemon(u16 ds, const char* args);  // DosExecPgm's answer; 0xFFFF when not tried
// The process id of the daemon start_daemon started; 0 when it started none.
u16 qv_started_daemon_pid(void);
// The daemon's program name built from the DEVICE= text into buf (300 bytes); false when
// the driver's directory does not fit.
bool qv_daemon_path(const char* args, char* buf, u32 size);
constexpr u32 QV_DAEMON_PATH_SIZE = 300;

}  // namespace tavro
