// The DevHlp call path. OS/2's DevHlp entry runs on the thread's kernel stack: from one of the
// driver's flat stacks the call goes back there for its duration (qv_kernel_call).
#include "dev32/qventry.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"

namespace tavro {

// The far call itself; DevHelpFnPtr lives in the 16-bit data object, where the 16-bit
// stubs copy it from every INIT packet.
extern "C" void qv_devhlp_farcall(devhlp_regs* r) {
  r->flags = 0;
  cpu_callf16(DevHelpFnPtr, r);
}

namespace {
void farcall(void* r) { qv_devhlp_farcall(static_cast<devhlp_regs*>(r)); }
}  // namespace

int DevHlp(devhlp_regs* r) {
  qv_kernel_call(farcall, r);
  return r->flags & X86_EFLAGS_CF;
}

// No segment register is loaded in this machine, so services that take a data-segment
// relative argument see the caller's own data segment either way.
int DevHlp_ModifiedDS(devhlp_regs* r) { return DevHlp(r); }

extern "C" int ZAV_StackThunkDevHlp(devhlp_regs* r) {
  qv_devhlp_farcall(r);
  return r->flags & X86_EFLAGS_CF;
}

}  // namespace tavro

namespace tavro {

namespace {
devhlp_regs regs_for(u32 fn) {
  devhlp_regs r = {};
  r.fn = fn;
  return r;
}
u16 error_of(int carry, const devhlp_regs& r) { return carry ? (u16)(r.eax ? r.eax : 1) : 0; }
// For the services that answer a value in eax: *out gets it only when the call succeeds.
u16 error_or_eax(devhlp_regs& r, u32* out) {
  int cf = DevHlp(&r);
  if (!cf) *out = r.eax;
  return error_of(cf, r);
}
}  // namespace

u8 DevHlp_ProcBlockWait(u32 event, u32 timeout_ms, u32 interruptible) {
  devhlp_regs r = regs_for(DevHlp_ProcBlock);
  r.ebx = event;
  r.edi = timeout_ms;
  r.ecx = interruptible;
  DevHlp(&r);
  return (u8)r.eax;
}

u32 DevHlp_ProcRunWake(u32 event) {
  devhlp_regs r = regs_for(DevHlp_ProcRun);
  r.ebx = event;
  DevHlp(&r);
  return r.eax;
}

u16 DevHlp_VMAllocate(u32 flags, u32 size, u32 phys, u32* linear) {
  devhlp_regs r = regs_for(DevHlp_VMAlloc);
  r.eax = flags;
  r.ecx = size;
  r.edi = phys;
  return error_or_eax(r, linear);
}

u16 DevHlp_VMFreeBlock(u32 linear) {
  devhlp_regs r = regs_for(DevHlp_VMFree);
  r.eax = linear;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_VMLockRange(u32 flags, u32 linear, u32 size, void* pagelist, void* handle, u32* pages) {
  devhlp_regs r = regs_for(DevHlp_VMLock);
  r.eax = flags;
  r.ebx = linear;
  r.ecx = size;
  r.edi = pagelist ? (u32)pagelist : 0xFFFFFFFF;
  r.esi = (u32)handle;
  r.edx = (u32)pages;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_VMVerifyRange(u32 linear, u32 size, bool write) {
  u8 unused[12];
  u32 pages = 0;
  return DevHlp_VMLockRange(VMDHL_VERIFY | (write ? (u32)VMDHL_WRITE : 0u), linear, size, nullptr,
                            unused, &pages);
}

u16 DevHlp_VMUnlockRange(void* handle) {
  devhlp_regs r = regs_for(DevHlp_VMUnlock);
  r.esi = (u32)handle;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_VirtToLinear(u32 far16, u32* linear) {
  devhlp_regs r = regs_for(DevHlp_VirtToLin);
  r.eax = far16;
  return error_or_eax(r, linear);
}

u16 DevHlp_LockSegment(u16 sel, u32* handle) {
  devhlp_regs r = regs_for(DevHlp_Lock);
  r.eax = sel;
  r.ebx = 1;  // long-term, waiting
  return error_or_eax(r, handle);
}

u16 DevHlp_UnlockSegment(u32 handle) {
  devhlp_regs r = regs_for(DevHlp_Unlock);
  r.eax = handle;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_VerifyAccessOf(u16 sel, u32 offset, u32 length, u32 type) {
  devhlp_regs r = regs_for(DevHlp_VerifyAccess);
  r.eax = sel;
  r.edi = offset;
  r.ecx = length;
  r.ebx = type;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_LinToPages(u32 linear, u32 size, page_list_entry* list, u32 room, u32* count) {
  devhlp_regs r = regs_for(DevHlp_LinToPageList);
  r.ebx = linear;
  r.ecx = size;
  r.edi = (u32)list;
  r.edx = room;
  return error_or_eax(r, count);
}

u16 DevHlp_GetDOSVariable(u32 item, u32* far16) {
  devhlp_regs r = regs_for(DevHlp_GetDOSVar);
  r.eax = item;
  return error_or_eax(r, far16);
}

u16 DevHlp_EndOfInterrupt(u32 line) {
  devhlp_regs r = regs_for(DevHlp_EOI);
  r.eax = line;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_PhysToGDTSelector(u32 phys, u32 length, u16 sel, u32 type) {
  devhlp_regs r = regs_for(DevHlp_PhysToGDTSel);
  r.eax = phys;
  r.ecx = length;
  r.esi = sel;
  r.ebx = type;
  return error_of(DevHlp(&r), r);
}

u16 DevHlp_VMGlobalToProcessRange(u32 flags, u32 linear, u32 size, u32* process) {
  devhlp_regs r = regs_for(DevHlp_VMGlobalToProcess);
  r.eax = flags;
  r.ebx = linear;
  r.ecx = size;
  return error_or_eax(r, process);
}

}  // namespace tavro
