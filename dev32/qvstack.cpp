// The three stack pools (generic, interrupt, util), the 8 KB-aligned memory behind them, the
// kernel pointers from the DOS tables and the calling thread's OS/2 ids.
//
// The allocators and freers run on the kernel stack with interrupts disabled and SMP_Lock
// held (the switch routines call them); their DevHlp calls therefore make no stack switch.
#include "dev32/qventry.h"
#include "linux/init.h"
#include "linux/kernel.h"
#include "linux/slab.h"
#include "os2/infoseg.h"
#include "os2/qvvars.h"

namespace tavro {

u32 qv_max_alloc_aligned_retry = 500;

namespace {

u32 vm_alloc(u32 flags, u32 size) {
  devhlp_regs r = {};
  r.fn = DevHlp_VMAlloc;
  r.eax = flags;
  r.ecx = size;
  r.edi = 0xFFFFFFFF;
  return ZAV_StackThunkDevHlp(&r) ? 0 : r.eax;
}

void zero(u32 address, u32 bytes) {
  volatile u8* p = reinterpret_cast<volatile u8*>(address);
  for (u32 i = 0; i < bytes; i++) p[i] = 0;
}

u32 read_u32(const u8* p) {
  return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

PDDStack* entry_of_top(PDDStack* list, u32 top) {
  for (PDDStack* s = list; s; s = s->next)
    if (s->base && s->base == top - QV_STACK_SIZE) return s;
  return nullptr;
}

u32 free_to(PDDStack* list, u32 top) {
  PDDStack* s = entry_of_top(list, top);
  if (!s) return 1;
  s->flags &= ~(PDDSTACK_INUSE | PDDSTACK_CAPTURED);
  return 0;
}

// The util entry of the calling OS/2 thread, or null.
PDDStack* own_util_entry() {
  if (!qv_InfoSegLDTPtr) return nullptr;
  u16 pid = qv_InfoSegLDTPtr->LIS_CurProcID, tid = qv_InfoSegLDTPtr->LIS_CurThrdID;
  for (PDDStack* s = qv_UtlStackRoot; s; s = s->next)
    if (s->pid == pid && s->tid == tid) return s;
  return nullptr;
}

// An 8 KB-aligned block, or one page more than asked (*allocated tells) for the caller to
// round up inside.
u32 alloc_aligned(u32 flags, u32 size, u32* allocated) {
  *allocated = size;
  if (size < 4096) return ZAV_VMAllocHelper(flags, size);
  u32 result = 0;
  u32 fillers = 0;  // chained through their first word
  for (u32 i = 0; i < qv_max_alloc_aligned_retry; i++) {
    u32 a = ZAV_VMAllocHelper(flags, size);
    if (!a) break;
    if (a % QV_STACK_SIZE == 0) {
      result = a;
      break;
    }
    ZAV_VMFreeNoStackThunk(a);
    // Holding the next page makes the next block start elsewhere.
    u32 f = ZAV_VMAllocHelper(flags, 4096);
    if (!f) break;
    *reinterpret_cast<u32*>(f) = fillers;
    fillers = f;
  }
  while (fillers) {
    u32 next = *reinterpret_cast<u32*>(fillers);
    ZAV_VMFreeNoStackThunk(fillers);
    fillers = next;
  }
  if (!result) {
    result = ZAV_VMAllocHelper(flags, size + 4096);
    *allocated = size + 4096;
  }
  return result;
}

struct aligned_request {
  u32 flags, size;
  u32 raw, allocated;
};

void aligned_on_kernel_stack(void* arg) {
  auto* q = static_cast<aligned_request*>(arg);
  q->raw = alloc_aligned(q->flags, q->size, &q->allocated);
}

// Pools built by QV_Init_PDDStack, so that only those are ever handed back to kfree.
struct built_pool {
  PDDStack** head;
  PDDStack* entries;
  void* stacks;
};
built_pool built[4];

built_pool* built_for(PDDStack** head) {
  for (auto& b : built)
    if (b.head == head) return &b;
  for (auto& b : built)
    if (!b.head) return &b;
  return nullptr;
}

}  // namespace

u32 ZAV_VMAllocHelper(u32 flags, u32 size) {
  if ((qv_default_malloc_flags & VMDHA_USEHIGHMEM) && !(flags & VMDHA_16M)) {
    if (u32 a = vm_alloc(flags | VMDHA_USEHIGHMEM, size)) return a;
  }
  return vm_alloc(flags, size);
}

u32 ZAV_VMFreeNoStackThunk(u32 address) {
  devhlp_regs r = {};
  r.fn = DevHlp_VMFree;
  r.eax = address;
  return ZAV_StackThunkDevHlp(&r) ? r.eax : 0;
}

u32 ZAV_VMAllocAlignedNoStackThunk(u32 flags, u32 size) {
  u32 allocated;
  return alloc_aligned(flags, size, &allocated);
}

u32 ZAV_AlignMemory(u32 address) { return (address + QV_STACK_SIZE - 1) & ~(QV_STACK_SIZE - 1); }

u32 ZAV_VMStackAlloc(u32 size) { return ZAV_VMAllocHelper(VMDHA_FIXED, size); }

u32 ZAV_VMAllocAligned(u32 flags, u32 size, u32* aligned, u32* allocated, u32* raw) {
  aligned_request q = {flags, size, 0, 0};
  qv_kernel_call(aligned_on_kernel_stack, &q);
  if (!q.raw) return 0;
  u32 a = size >= 4096 ? ZAV_AlignMemory(q.raw) : q.raw;
  *aligned = a;
  *allocated = q.allocated;
  *raw = q.raw;
  return a;
}

extern "C" {

u32 ZAV_StackFindFreeEntry(PDDStack** head) {
  PDDStack* prev = nullptr;  // the link at hand is *head or prev->next
  for (;;) {
    PDDStack* s = prev ? prev->next : *head;
    if (!s) {
      u32 e = ZAV_VMStackAlloc(sizeof(PDDStack));
      if (!e) return 0;
      zero(e, sizeof(PDDStack));
      s = reinterpret_cast<PDDStack*>(e);
      if (prev)
        prev->next = s;
      else
        *head = s;
    }
    if (s->flags & PDDSTACK_INUSE) {
      prev = s;
      continue;
    }
    if (!s->base) {
      u32 raw = ZAV_VMAllocAlignedNoStackThunk(VMDHA_FIXED, QV_STACK_SIZE);
      if (!raw) return 0;
      s->base = ZAV_AlignMemory(raw);
      zero(s->base, QV_THREAD_INFO_BYTES);
    }
    s->flags |= PDDSTACK_INUSE;
    return s->base + QV_STACK_SIZE;
  }
}

u32 ZAV_StackAlloc(void) { return ZAV_StackFindFreeEntry(&qv_StackRoot); }
u32 ZAV_StackFree(u32 top) { return free_to(qv_StackRoot, top); }
u32 ZAV_IrqStackAlloc(void) { return ZAV_StackFindFreeEntry(&qv_IrqStackRoot); }
u32 ZAV_IrqStackFree(u32 top) { return free_to(qv_IrqStackRoot, top); }

u32 ZAV_UtilStackAlloc(void) {
  PDDStack* s = own_util_entry();
  // An entry marked free is done with: the thread's next request is an uncaptured one.
  if (s && s->base && !(s->flags & (PDDSTACK_INUSE | PDDSTACK_FREEME))) {
    s->flags |= PDDSTACK_INUSE;
    return s->base + QV_STACK_SIZE;
  }
  return ZAV_StackAlloc();
}

u32 ZAV_UtilStackFree(u32 top) {
  PDDStack* s = own_util_entry();
  if (s && s->base == top - QV_STACK_SIZE && (s->flags & PDDSTACK_INUSE)) {
    s->flags &= ~PDDSTACK_INUSE;
    return 0;
  }
  return ZAV_StackFree(top);
}

}  // extern "C"

int QV_Init_PDDStack(PDDStack** head, u32 count, u32 step) {
  // Every stack must start on 8 KB for current_thread_info to find its base.
  if (count == 0 || step < QV_STACK_SIZE || step % QV_STACK_SIZE) return -1;
  built_pool* record = built_for(head);
  if (!record) return -1;
  u8* stacks = static_cast<u8*>(kmalloc(count * step, 0xD0));
  PDDStack* entries = static_cast<PDDStack*>(kmalloc(count * sizeof(PDDStack), 0xD0));
  if (!stacks || !entries || (u32)stacks % QV_STACK_SIZE) {
    kfree(stacks);
    kfree(entries);
    return 0;
  }
  for (u32 i = 0; i < count; i++) {
    entries[i].next = i + 1 < count ? &entries[i + 1] : nullptr;
    entries[i].base = (u32)stacks + i * step;
    entries[i].flags = 0;
    entries[i].pid = entries[i].tid = 0;
    zero(entries[i].base, QV_THREAD_INFO_BYTES);
  }
  PDDStack* old = *head;
  bool old_in_use = false;
  for (PDDStack* s = old; s; s = s->next) old_in_use |= (s->flags & PDDSTACK_INUSE) != 0;
  *head = entries;
  // Only a pool built here, and none of whose stacks is running, goes back: a pool grown a
  // stack at a time is OS/2 memory, and a running stack must outlive its request.
  if (old && record->head == head && record->entries == old && !old_in_use) {
    kfree(record->stacks);
    kfree(record->entries);
  }
  record->head = head;
  record->entries = entries;
  record->stacks = stacks;
  return 0;
}

int QV_ReInit_Stacks(u32 count) { return QV_Init_PDDStack(&qv_IrqStackRoot, count, QV_STACK_SIZE); }

namespace {

// Flat address of what a GetDOSVar item points at; 0 on failure.
u32 dos_variable(u32 item) {
  u32 far16, linear;
  if (DevHlp_GetDOSVariable(item, &far16) || DevHlp_VirtToLinear(far16, &linear)) return 0;
  return linear;
}

u32 lis_far16;

const os2_lis* lis() {
  if (!lis_far16) init_LIS();
  u32 linear;
  if (!lis_far16 || DevHlp_VirtToLinear(lis_far16, &linear)) return nullptr;
  return reinterpret_cast<const os2_lis*>(linear);
}

}  // namespace

void GetTKSSBase(void) {
  const u8* tables = reinterpret_cast<const u8*>(dos_variable(DHGETDOSV_DOSTABLES));
  if (!tables) return;
  u32 n = tables[0];
  TKSSBase = read_u32(tables + 0x2E + 4 * n);
  intSwitchStack = read_u32(tables + 0x32 + 4 * n);
  privateStack = read_u32(tables + 0x36 + 4 * n);
}

void init_LIS(void) {
  const u8* p = reinterpret_cast<const u8*>(dos_variable(DHGETDOSV_LOCINFOSEG));
  if (p) lis_far16 = read_u32(p);
}

u16 _qv_current_pid(void) {
  const os2_lis* l = lis();
  return l ? l->LIS_CurProcID : 0;
}

u16 _qv_current_tid(void) {
  const os2_lis* l = lis();
  return l ? l->LIS_CurThrdID : 0;
}

int qv_set_alloc_aligned_retry(char* str) {
  int n;
  if (!get_option(&str, &n)) n = 100;
  if (n >= 10 && n <= 800) qv_max_alloc_aligned_retry = (u32)n;
  return 1;
}
__setup("qv_alloc_aligned_retry=", qv_set_alloc_aligned_retry);

}  // namespace tavro
