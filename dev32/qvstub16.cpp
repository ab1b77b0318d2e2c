// The 16-bit layer: what the device headers' routines do (their 16:16 entries are in
// qventry16.S), the 16-bit data object behind the headers, and INIT's 16-bit half, which runs
// the initialisation phases by opening the helper device.
//
// Code of this layer addresses its packet (es:bx) and its own data (ds) through selectors,
// as 16-bit code does; the hardware's part of that, the base of a GDT selector, is read from
// the descriptor table here.
#include "dev32/qventry.h"
#include "os2/cpu.h"
#include "os2/doscalls.h"

#define DATA16 __attribute__((section(".data16")))

namespace tavro {

u32 DevHelpFnPtr DATA16;

extern "C" {
u16 GDTSelectors[64] DATA16;
u16 INIT_COUNT DATA16;
u16 InitPktSeg DATA16, InitPktOff DATA16;
u16 Irqs_Disabled DATA16;
char DevHdrName[8] DATA16 = "TAVROH$";
char DaemonName[11] DATA16 = "TAVROD.EXE";
u16 qv_code16_end DATA16 = 0x842;
u16 qv_data16_end DATA16 = 0x8B2;

u32 GDTSelectors_PTR, INIT_COUNT_PTR;
u32 CodeEnd16 = 0x842, DataEnd16 = 0x8B2;

extern char qv_text16_origin[];
}

namespace {

// What DosOpen and DosExecPgm write or read through 16:16 pointers of the data object.
u16 open_handle DATA16;
u16 open_action DATA16;
os2_resultcodes exec_result DATA16;
char daemon_pgm[QV_DAEMON_PATH_SIZE] DATA16;

u32 far_data(u16 ds, const void* datum) { return make_far16(ds, qv_data16_offset(datum)); }

// Linear address of sel:off. Programs' (LDT) selectors go through VirtToLin.
u32 seg_linear(u16 sel, u16 off) {
  if (sel & 4) {
    devhlp_regs r = {};
    r.fn = DevHlp_VirtToLin;
    r.eax = make_far16(sel, off);
    return ZAV_StackThunkDevHlp(&r) ? 0 : r.eax;
  }
  u8 gdtr[6];
  cpu_sgdt(gdtr);
  u32 table = gdtr[2] | (u32)gdtr[3] << 8 | (u32)gdtr[4] << 16 | (u32)gdtr[5] << 24;
  const u8* d = reinterpret_cast<const u8*>(table + (sel & ~7u));
  u32 base = d[2] | (u32)d[3] << 8 | (u32)d[4] << 16 | (u32)d[7] << 24;
  return base + off;
}

QV_RP* packet_of(const stub16_regs* r) {
  return reinterpret_cast<QV_RP*>(seg_linear(r->es, (u16)r->ebx));
}

void take_init(QV_RP* rp, const stub16_regs* r) {
  DevHelpFnPtr = rp->InitIn.DevHlp;
  GDTSelectors_PTR = far_data(r->ds, GDTSelectors);
  INIT_COUNT_PTR = far_data(r->ds, &INIT_COUNT);
}

void set_end_offsets(QV_RP* rp) {
  rp->InitOut.FinalCS = qv_code16_end;
  rp->InitOut.FinalDS = qv_data16_end;
}

// The 32-bit entry with the packet's linear address; its low word is the status.
u16 forward(u32 far16, u32 (*entry)(u32)) {
  devhlp_regs r = {};
  r.fn = DevHlp_VirtToLin;
  r.eax = far16;
  if (ZAV_StackThunkDevHlp(&r)) return RPERR_GENFAIL;
  return (u16)entry(r.eax);
}

u16 forward_packet(const stub16_regs* r, u32 (*entry)(u32)) {
  return forward(make_far16(r->es, (u16)r->ebx), entry);
}

bool alloc_gdt_selectors() {
  devhlp_regs r = {};
  r.fn = DevHlp_AllocGDTSelector;
  r.edi = (u32)GDTSelectors;
  r.ecx = 64;
  return ZAV_StackThunkDevHlp(&r) == 0;
}

void block_on_init_count(u16 ds) {
  devhlp_regs r = {};
  r.fn = DevHlp_ProcBlock;
  r.ebx = far_data(ds, &INIT_COUNT);
  r.edi = 100;
  r.ecx = 0;
  ZAV_StackThunkDevHlp(&r);
}

}  // namespace

extern "C" u16 qv_text16_offset(const void* routine) {
  return (u16)((u32)routine - (u32)qv_text16_origin);
}

// The headers open the data object.
extern "C" u16 qv_data16_offset(const void* datum) {
  return (u16)((u32)datum - (u32)&daemon_header);
}

extern "C" void ZAV_DisableIrqs(void) { Irqs_Disabled = 1; }

bool qv_daemon_path(const char* args, char* buf, u32 size) {
  u32 word = 0, cut = 0;
  while (args[word] && args[word] != ' ') {
    if (args[word] == '\\') cut = word + 1;
    word++;
  }
  u32 name = sizeof DaemonName;  // with its terminating zero
  if (cut > size || size - cut < name) return false;
  for (u32 i = 0; i < cut; i++) buf[i] = args[i];
  for (u32 i = 0; i < name; i++) buf[cut + i] = DaemonName[i];
  return true;
}

u16 start_daemon(u16 ds, const char* args) {
  if (!qv_daemon_path(args, daemon_pgm, sizeof daemon_pgm)) return 0xFFFF;
  u16 rc = DosExecPgm16(0, 0, EXEC_BACKGROUND, 0, 0, far_data(ds, &exec_result),
                        far_data(ds, daemon_pgm));
  if (rc) exec_result.codeTerminate = 0;
  return rc;
}

u16 qv_started_daemon_pid(void) { return exec_result.codeTerminate; }

int openclose_devhelper(u16 ds) {
  open_handle = 0;
  u16 rc = DosOpen16(far_data(ds, DevHdrName), far_data(ds, &open_handle),
                     far_data(ds, &open_action), 0, 0, 0x0001, 0x0040, 0);
  if (rc || open_handle == 0) return 1;
  DosClose16(open_handle);
  return 0;
}

u16 device_init(u16 ds) {
  if (openclose_devhelper(ds)) return RPERR_GENFAIL;
  INIT_COUNT = 2;
  if (openclose_devhelper(ds)) return RPERR_GENFAIL;
  if (INIT_COUNT == 0) return STDON;
  const QV_RP* rp = reinterpret_cast<const QV_RP*>(seg_linear(InitPktSeg, InitPktOff));
  u32 args = rp->InitIn.Args;
  start_daemon(ds, reinterpret_cast<const char*>(seg_linear(far16_sel(args), far16_off(args))));
  for (;;) {
    INIT_COUNT++;
    if (openclose_devhelper(ds)) return RPERR_GENFAIL;
    if (INIT_COUNT == 0) return STDON;
    if (INIT_COUNT == 0xFF) break;
    // Phases end at 7 with 0xFF: a counter left beyond them would open the helper for ever.
    if (INIT_COUNT > 7) return RPERR_GENFAIL;
  }
  while (INIT_COUNT == 0xFF) block_on_init_count(ds);
  return STDON;
}

extern "C" {

void qv16_daemon_strategy(stub16_regs* r) {
  QV_RP* rp = packet_of(r);
  switch (rp->Command) {
    case CMDInit:
      take_init(rp, r);
      set_end_offsets(rp);
      rp->Status = STDON;
      return;
    case CMDInitComplete:
    case CMDShutdown:
      rp->Status = STDON;
      return;
  }
  if ((s16)INIT_COUNT < 4 && INIT_COUNT != 0) {
    rp->Status = RPERR_COMMAND;  // the daemon opens again once its channel is up
    return;
  }
  rp->Status = forward_packet(r, STRATEGY_);
}

void qv16_util_strategy(stub16_regs* r) {
  QV_RP* rp = packet_of(r);
  if (rp->Command == CMDInit) {
    take_init(rp, r);
    set_end_offsets(rp);
    rp->Status = STDON;
    return;
  }
  rp->Status = forward_packet(r, USTRATEGY_);
}

void qv16_help_strategy(stub16_regs* r) {
  QV_RP* rp = packet_of(r);
  switch (rp->Command) {
    case CMDInit:
      take_init(rp, r);
      set_end_offsets(rp);
      rp->Status = alloc_gdt_selectors() ? STDON : RPERR_COMMAND;
      return;
    case CMDOpen:
      // Each open during initialisation runs the next phase on the main device's packet.
      rp->Status = INIT_COUNT == 0 ? (u16)STDON : forward(make_far16(InitPktSeg, InitPktOff), STRATEGY_);
      return;
    default:
      rp->Status = RPERR_COMMAND;
  }
}

void qv16_device_strategy(stub16_regs* r) {
  QV_RP* rp = packet_of(r);
  if (rp->Command != CMDInit) {
    rp->Status = forward_packet(r, STRATEGY_);
    return;
  }
  take_init(rp, r);
  InitPktSeg = r->es;
  InitPktOff = (u16)r->ebx;
  INIT_COUNT = 1;
  u16 status = device_init(r->ds);
  set_end_offsets(rp);
  rp->Status = status;
}

void qv16_device_idc(stub16_regs* r) {
  u32 result = IDC_(r->eax, (r->ebx & 0xFFFF) << 16 | (r->ecx & 0xFFFF));
  r->eax = result & 0xFFFF;
  r->edx = result >> 16;
}

void qv16_irq(stub16_regs* r) {
  cpu_cli();
  u32 result = IRQHandler32(r->eax & 0xFF);
  // -1 (no stack) carries every bit: it is neither an end of interrupt nor a claim.
  if (result == 0xFFFFFFFF) result = 0;
  if (result & QV_IRQ_EOI) {
    cpu_cli();
    devhlp_regs d = {};
    d.fn = DevHlp_EOI;
    d.eax = result & 0xFF;
    ZAV_StackThunkDevHlp(&d);
  }
  // A clear carry tells OS/2 the interrupt was ours; set, it goes to the line's next handler.
  if (result & QV_IRQ_CLAIMED)
    r->flags &= ~X86_EFLAGS_CF;
  else
    r->flags |= X86_EFLAGS_CF;
}

void qv16_timer(stub16_regs*) {
  if (!Irqs_Disabled) IRQHandler32(0);
}

}  // extern "C"

}  // namespace tavro
