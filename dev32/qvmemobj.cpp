// The host allocator over OS/2 memory objects, the records it keeps of them, the translations
// between kernel and physical addresses, page locking and the memory statistics.
//
// DevHlp calls that translate or map are made with memlist_lock held (they never block);
// a freed block goes back to OS/2 only after the lock is released.
#include "os2/qvmemobj.h"

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "dev32/qventry.h"
#include "dev32/qvmemobj_index.h"
#include "linux/hardirq.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/page-flags.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/workqueue.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/qv_host_services.h"
#include "os2/qvvars.h"

namespace tavro {

LIST_HEAD(memobjs);
spinlock_t memlist_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr u32 kPage = 4096;
constexpr u32 kRecordBytes = sizeof(qv_memobj);

// VMAlloc flags of the DMA zone: below 16 MB, fixed, contiguous.
constexpr u32 kDmaFlags = VMDHA_16M | VMDHA_FIXED | VMDHA_CONTIG;
// Mappings of a given physical page: into the caller's context, then also below 16 MB.
constexpr u32 kPhysMapFlags = VMDHA_PHYS | VMDHA_PROCESS;

qv_memobj* obj_of(list_head* l) { return list_entry(l, qv_memobj, list); }

void link(qv_memobj* m) {
  list_add(&m->list, &memobjs);
  qv_record_index(m);
}

void unlink_poisoned(qv_memobj* m) {
  qv_record_unindex(m);
  m->list.next->prev = m->list.prev;
  m->list.prev->next = m->list.next;
  m->list.next = reinterpret_cast<list_head*>(QV_MEMOBJ_POISON1);
  m->list.prev = reinterpret_cast<list_head*>(QV_MEMOBJ_POISON2);
}

void give_back(qv_memobj* m) { qv_record_free(m); }

// Physical address of the first byte at linear. Only the first page is asked for: the list
// of a whole object could hold more runs than there is room for.
u32 first_phys(u32 linear) {
  page_list_entry run = {0, 0};
  u32 count = 0;
  u32 to_page_end = kPage - (linear & (kPage - 1));
  if (DevHlp_LinToPages(linear, to_page_end, &run, 1, &count) || count == 0) return 0;
  return run.phys;
}

}  // namespace

qv_memobj* QV_alloc_memobj(void) {
  qv_memobj* m = qv_record_alloc();
  if (!m) return nullptr;
  if (qv_is_smp) {
    m->tid = _qv_current_tid();
    m->pid = _qv_current_pid();
  } else if (qv_InfoSegLDTPtr) {
    m->tid = qv_InfoSegLDTPtr->LIS_CurThrdID;
    m->pid = qv_InfoSegLDTPtr->LIS_CurProcID;
  }
  return m;
}

qv_memobj* QV_find_memobj(u32 address, int by_phys) { return qv_record_find(address, by_phys); }

void* __QV_malloc(u32 size, u32 flags) {
  qv_memobj* m = QV_alloc_memobj();
  if (!m) return nullptr;
  m->memflags = (u16)flags;
  m->size = size;
  m->physAddr = 0;
  m->type = QV_MEMOBJ_HOST;
  u32 aligned, allocated, raw;
  if (!ZAV_VMAllocAligned(flags, size, &aligned, &allocated, &raw)) {
    give_back(m);
    return nullptr;
  }
  m->virtAddr = aligned;
  m->realsize = allocated;
  m->unalignedAddr = raw;
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  link(m);
  spin_unlock_irqrestore(&memlist_lock, irq);
  return reinterpret_cast<void*>(aligned);
}

void* __QV_malloc_gfp(u32 size, int gfp) {
  u32 flags = qv_default_malloc_flags;
  if (gfp & __GFP_DMA)
    // Below 16 MB and "above 16 MB preferred" cannot both be asked.
    flags = (flags | kDmaFlags) & ~VMDHA_USEHIGHMEM;
  else
    flags |= VMDHA_2000;
  if (void* p = __QV_malloc(size, flags)) return p;
  if (gfp & __GFP_REPEAT) return __QV_malloc(size, flags);
  if (!(gfp & __GFP_NOFAIL)) return nullptr;
  for (;;) {
    // Give up the processor between attempts: only another thread can free memory.
    DevHlp_ProcBlockWait((u32)&memobjs, 10, 0);
    if (void* p = __QV_malloc(size, flags)) return p;
  }
}

void __QV_free(const void* address) {
  u32 a = (u32)address;
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  qv_memobj* m = QV_find_memobj(a, 0);
  if (m && m->type != QV_MEMOBJ_HOST && m->type != QV_MEMOBJ_PHYSMAP) m = nullptr;
  if (m) unlink_poisoned(m);
  // Translations of addresses inside the memory going back would outlive it and answer for
  // whatever OS/2 puts there next.
  u32 start = m ? m->unalignedAddr : a;
  u32 end = m ? start + (m->realsize ? m->realsize : kPage) : a + 1;
  qv_memobj* stale = nullptr;  // chained through list.next once unlinked
  for (qv_memobj *f = qv_record_first_in(start, end), *next; f; f = next) {
    next = qv_record_next_in(f, end);
    if (f->type == QV_MEMOBJ_FOREIGN) {
      unlink_poisoned(f);
      f->list.next = reinterpret_cast<list_head*>(stale);
      stale = f;
    }
  }
  spin_unlock_irqrestore(&memlist_lock, irq);
  DevHlp_VMFreeBlock(m ? m->unalignedAddr : a);
  if (m) give_back(m);
  while (stale) {
    qv_memobj* next = reinterpret_cast<qv_memobj*>(stale->list.next);
    give_back(stale);
    stale = next;
  }
}

u32 QV__pa(const void* address) {
  u32 a = (u32)address;
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  u32 phys = 0;
  if (qv_memobj* m = QV_find_memobj(a, 0)) {
    if (!m->physAddr) qv_record_set_phys(m, first_phys(m->virtAddr));
    phys = m->physAddr;
  } else if (qv_memobj* f = QV_alloc_memobj()) {
    f->virtAddr = f->unalignedAddr = a;
    f->size = kPage;
    f->memflags = 0;
    f->type = QV_MEMOBJ_FOREIGN;
    phys = first_phys(a);
    if (phys) {
      f->physAddr = phys;
      link(f);
    } else {
      give_back(f);
    }
  }
  spin_unlock_irqrestore(&memlist_lock, irq);
  return phys;
}

void* QV__va(u32 phys) {
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  u32 virt = 0;
  if (qv_memobj* m = QV_find_memobj(phys, 1)) {
    virt = m->virtAddr;
  } else if (qv_memobj* n = QV_alloc_memobj()) {
    n->physAddr = phys;
    n->size = kPage;
    n->memflags = 0;
    n->type = QV_MEMOBJ_PHYSMAP;
    if (DevHlp_VMAllocate(kPhysMapFlags, kPage, phys, &virt) &&
        DevHlp_VMAllocate(kPhysMapFlags | VMDHA_16M, kPage, phys, &virt)) {
      virt = 0;
      give_back(n);
    } else {
      n->virtAddr = n->unalignedAddr = virt;
      link(n);
    }
  }
  spin_unlock_irqrestore(&memlist_lock, irq);
  return reinterpret_cast<void*>(virt);
}

int QV_lock_mem(u32 address, u32 size, u32 flags, qv_lock_handle* handles, u32* count) {
  u32 start = address & ~(kPage - 1);
  u64 left = ((u64)size + (address - start) + kPage - 1) & ~(u64)(kPage - 1);
  *count = 0;
  int rc = 0;
  while (left && !rc) {
    u32 chunk = left < QV_LOCK_CHUNK ? (u32)left : QV_LOCK_CHUNK;
    rc = DevHlp_VMLockRange(flags, start, chunk, nullptr, &handles[*count], nullptr);
    if (rc) break;
    start += chunk;
    left -= chunk;
    (*count)++;
  }
  return rc;
}

void QV_unlock_mem(qv_lock_handle* handles, u32 count) {
  for (u32 i = 0; i < count; i++) DevHlp_VMUnlockRange(&handles[i]);
}

namespace {

// One pin of a program's range: its lock, its pages not yet released, then their descriptors.
// One block for the lot, given back with the lock.
struct pin_batch {
  qv_lock_handle handle;
  atomic_t live;
  page pages[];
} __packed;

// The mapping goes before the lock: a VMDHA_PHYS mapping does not hold its frame.
void release_pinned_now(page* p) {
  auto* batch = reinterpret_cast<pin_batch*>(p->private_);
  DevHlp_VMFreeBlock(reinterpret_cast<u32>(p->virtual_));
  if (atomic_dec_and_test(&batch->live)) {
    DevHlp_VMUnlockRange(&batch->handle);
    kfree(batch);
  }
}

// Pages released where OS/2's memory services may not be called, linked through lru.
spinlock_t deferred_pinned_lock = SPIN_LOCK_UNLOCKED;
LIST_HEAD(deferred_pinned);

void release_deferred_pinned(void*) {
  for (;;) {
    u32 irq;
    spin_lock_irqsave(&deferred_pinned_lock, irq);
    page* p = nullptr;
    if (!list_empty(&deferred_pinned)) {
      p = list_entry(deferred_pinned.next, page, lru);
      list_del(&p->lru);
    }
    spin_unlock_irqrestore(&deferred_pinned_lock, irq);
    if (!p) return;
    release_pinned_now(p);
  }
}
DECLARE_WORK(deferred_pinned_work, release_deferred_pinned, nullptr);

}  // namespace

int QV_pin_program_pages(u32 address, int npages, int write, page** pages) {
  if (npages <= 0) return 0;
  const u32 start = address & ~(kPage - 1);
  if ((u32)npages > (USER_DS >> PAGE_SHIFT)) return -EFAULT;
  const u32 size = (u32)npages * kPage;
  const int type = write ? VERIFY_WRITE : VERIFY_READ;
  // Checked before anything is allocated for it, and again once the allocations (which may
  // sleep) are done.
  if (!QV_program_range_ok(type, reinterpret_cast<void*>(start), size)) return -EFAULT;
  auto* batch = static_cast<pin_batch*>(kmalloc(sizeof(pin_batch) + (size_t)npages * sizeof(page), GFP_KERNEL));
  auto* runs = static_cast<page_list_entry*>(kmalloc((size_t)npages * sizeof(page_list_entry), GFP_KERNEL));
  int rc = 0, mapped = 0;
  bool locked = false;
  if (!batch || !runs) {
    rc = -ENOMEM;
  } else {
    // Nothing between the check and the lock gives up the processor, so no other thread of
    // the program frees the range meanwhile: VMLock itself would lock any process's memory.
    u32 nruns = 0;
    locked = QV_program_range_ok(type, reinterpret_cast<void*>(start), size) &&
             !DevHlp_VMLockRange(VMDHL_LONG | (write ? (u32)VMDHL_WRITE : 0u), start, size, runs,
                                 &batch->handle, &nruns);
    if (!locked) rc = -EFAULT;
    for (u32 r = 0; !rc && r < nruns; r++) {
      for (u32 off = 0; off < runs[r].size && mapped < npages; off += kPage) {
        u32 linear = 0;
        if (DevHlp_VMAllocate(VMDHA_PHYS, kPage, runs[r].phys + off, &linear)) {
          rc = -ENOMEM;
          break;
        }
        page* p = &batch->pages[mapped++];
        memset(p, 0, sizeof *p);
        p->flags = 1u << PG_pinned;
        atomic_set(&p->count, 1);
        INIT_LIST_HEAD(&p->lru);
        p->private_ = reinterpret_cast<u32>(batch);
        p->virtual_ = reinterpret_cast<void*>(linear);
      }
    }
    if (!rc && mapped < npages) rc = -EFAULT;
  }
  kfree(runs);
  if (rc) {
    for (int i = 0; i < mapped; i++) DevHlp_VMFreeBlock(reinterpret_cast<u32>(batch->pages[i].virtual_));
    if (locked) DevHlp_VMUnlockRange(&batch->handle);
    kfree(batch);
    return rc;
  }
  atomic_set(&batch->live, npages);
  for (int i = 0; i < npages; i++) pages[i] = &batch->pages[i];
  return npages;
}

void QV_release_pinned_page(page* p) {
  if (in_interrupt() || cpu_irqs_disabled()) {
    u32 irq;
    spin_lock_irqsave(&deferred_pinned_lock, irq);
    list_add_tail(&p->lru, &deferred_pinned);
    spin_unlock_irqrestore(&deferred_pinned_lock, irq);
    schedule_work(&deferred_pinned_work);
    return;
  }
  release_pinned_now(p);
}

void QV_get_memstat(qv_memstat* stat) {
  qv_memstat s = {0, 0, 0, 0};
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  list_head* l;
  list_for_each(l, &memobjs) {
    qv_memobj* m = obj_of(l);
    s.total_obj++;
    s.total_obj_sz += kRecordBytes;
    s.total_sz += kRecordBytes;
    if (m->type == QV_MEMOBJ_HOST) {
      s.total_sz += m->realsize;
      if (m->realsize != m->size) s.total_sz_wasted += m->realsize;
    }
  }
  spin_unlock_irqrestore(&memlist_lock, irq);
  *stat = s;
}

void QV_print_memstat(int which) {
  if (which == 1) {
    printk("Bytes in Code32 Segment......: %d\n", (int)qv_kernel_cs_size);
    printk("Bytes in Data32 Segment......: %d\n", (int)qv_kernel_ds_size);
    return;
  }
  qv_memstat s;
  QV_get_memstat(&s);
  printk("Number of memory objects.....: %d\n", (int)s.total_obj);
  printk("Allocated bytes..............: %d\n", (int)s.total_sz);
  printk("Allocated bytes for obj usage: %d\n", (int)s.total_obj_sz);
  printk("Wasted alignment bytes.......: %d\n", (int)s.total_sz_wasted);
}

namespace {
u32 bytes_held() {
  qv_memstat s;
  QV_get_memstat(&s);
  return s.total_sz;
}
}  // namespace

int QV_wait_for_stable_memstat(int flags) {
  if (flags & QV_MEMSTAT_SIZES) {
    QV_print_memstat(1);
    if (flags == QV_MEMSTAT_SIZES) return 0;
  }
  u32 last = bytes_held(), before = last;
  if (flags & QV_MEMSTAT_NEWLINE) printk("\n");
  if (flags & QV_MEMSTAT_PRINT) QV_print_memstat(0);
  if (flags & QV_MEMSTAT_ANNOUNCE) printk("Waiting for stable memory statistics .");
  u32 stable = 0;
  for (int round = 0; round < 30; round++) {
    QV_call_shrinkers(10000);
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(1000);
    if (flags & QV_MEMSTAT_PROGRESS) printk(".");
    before = last;
    last = bytes_held();
    stable = last == before ? stable + 1 : 0;
    if (stable > 5) {
      if (flags & QV_MEMSTAT_PROGRESS) printk("#");
      break;
    }
  }
  if (flags & QV_MEMSTAT_ANNOUNCE) printk("\n");
  if (flags & QV_MEMSTAT_PRINT) QV_print_memstat(0);
  return last == before ? 1 : 0;
}

int QV_alloc_objects(int count, size_t size, int gfp, ...) {
  // No object means no pointer through which a block could ever be freed.
  if (count <= 0) return 0;
  if (size && (size_t)count > (size_t)-1 / size) return -ENOMEM;
  u8* block = static_cast<u8*>(kmalloc((size_t)count * size, gfp));
  if (!block) return -ENOMEM;
  va_list args;
  va_start(args, gfp);
  for (int i = 0; i < count; i++) *va_arg(args, void**) = block + (size_t)i * size;
  va_end(args);
  return 0;
}

void QV_InitComplete_Memory(void) {
  qv_default_malloc_flags &= ~VMDHA_USEHIGHMEM;
  qv_memobj_malloc_flags &= ~VMDHA_USEHIGHMEM;
  QV_ReInit_Stacks(4);

  // Every record moves into memory allocated from now on. One that finds no new home stays
  // where it is: nothing is dropped from the list.
  LIST_HEAD(moved);
  qv_records_renew_pages();
  u32 irq;
  spin_lock_irqsave(&memlist_lock, irq);
  while (!list_empty(&memobjs)) {
    qv_memobj* old = obj_of(memobjs.next);
    qv_memobj* fresh = QV_alloc_memobj();
    if (!fresh) {
      list_del(&old->list);
      list_add_tail(&old->list, &moved);
      continue;
    }
    memcpy(fresh, old, sizeof *fresh);
    list_add_tail(&fresh->list, &moved);
    qv_record_replace(old, fresh);
    unlink_poisoned(old);
    give_back(old);
  }
  if (!list_empty(&moved)) {
    memobjs.next = moved.next;
    memobjs.prev = moved.prev;
    moved.next->prev = &memobjs;
    moved.prev->next = &memobjs;
  }
  spin_unlock_irqrestore(&memlist_lock, irq);
}

}  // namespace tavro
