// The page cache: pages of a mapping by index in its radix tree, the page lock and the waits on
// a page's bits, the synchronous read through a filler, the sync of a whole mapping, and the
// file-mapping operations.
//
// tree_lock guards the tree, nrpages and the population delta; it is taken with interrupts
// disabled (the end of write-back runs at interrupt time) and only around the tree walk and
// the references. One Linux task runs at a time, so only the sleeping points (lock_page,
// io_schedule, allocations, the file system's operations) let another in: every path that
// slept checks the page's mapping again.
#include "linux/pagemap.h"

#include "asm/errno.h"
#include "linux/backing-dev.h"
#include "linux/err.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/mmzone.h"
#include "linux/pagevec.h"
#include "linux/percpu.h"
#include "linux/radix-tree.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/swap.h"
#include "linux/writeback.h"
#include "os2/qv_host_services.h"

namespace tavro {

atomic_t nr_pagecache;
DEFINE_PER_CPU(long, nr_pagecache_local);

vm_operations_struct generic_file_vm_ops = {nullptr, nullptr, filemap_nopage, filemap_populate};

namespace {

constexpr const char* kModule = "lm_filemap";
constexpr u32 kHashMultiplier = 0x9e370001;
// The fault path stops reading around once misses outnumber hits by this many.
constexpr u32 kMmapLotsaMiss = 100;

// The caller holds tree_lock.
void pagecache_acct(long count) {
  long* local = &per_cpu__nr_pagecache_local;
  *local += count;
  if (*local > PAGECACHE_ACCT_THRESHOLD || *local < -PAGECACHE_ACCT_THRESHOLD) {
    atomic_add((int)*local, &nr_pagecache);
    *local = 0;
  }
}

// Lets the mapping push the I/O a waiter on the page depends on.
void sync_page(page* p) {
  address_space* mapping = p->mapping;
  if (mapping && !PageAnon(p) && mapping->a_ops && mapping->a_ops->sync_page)
    mapping->a_ops->sync_page(p);
}

// How reading a cached page that is not up to date ended.
enum class Fill {
  Ready,   // up to date; the caller's reference stays
  Gone,    // truncated meanwhile; the reference is dropped
  Failed,  // two reads failed; the reference is dropped
};

// Locks the page and looks again, then reads it and waits; after a failed read the same once
// more with the error bit cleared.
Fill fill_page(file* filp, address_space* mapping, page* p) {
  for (int attempt = 0; attempt < 2; attempt++) {
    lock_page(p);
    if (!p->mapping) {
      unlock_page(p);
      page_cache_release(p);
      return Fill::Gone;
    }
    if (PageUptodate(p)) {
      unlock_page(p);
      return Fill::Ready;
    }
    if (attempt) ClearPageError(p);
    if (mapping->a_ops->readpage(filp, p) == 0) {
      wait_on_page_locked(p);
      if (PageUptodate(p)) return Fill::Ready;
    }
  }
  page_cache_release(p);
  return Fill::Failed;
}

// Reads one page into the cache: 0 (also when another put it there first) or -errno.
int page_cache_read(file* filp, u32 index) {
  address_space* mapping = filp->f_mapping;
  page* p = page_cache_alloc_cold(mapping);
  if (!p) return -ENOMEM;
  int error = add_to_page_cache_lru(p, mapping, index, GFP_KERNEL);
  if (!error) error = mapping->a_ops->readpage(filp, p);
  page_cache_release(p);
  return error == -EEXIST ? 0 : error;
}

// The page with a reference, read when it is absent (unless nonblock) or not up to date.
page* filemap_getpage(file* filp, u32 index, int nonblock) {
  address_space* mapping = filp->f_mapping;
  for (;;) {
    page* p = find_get_page(mapping, index);
    if (!p) {
      if (nonblock || page_cache_read(filp, index) < 0) return nullptr;
      continue;
    }
    if (!PageUptodate(p)) {
      Fill fill = fill_page(filp, mapping, p);
      if (fill == Fill::Gone) continue;
      if (fill == Fill::Failed) return nullptr;
    }
    mark_page_accessed(p);
    return p;
  }
}

// The cached page at index, with a reference; an absent page is added and handed to the
// filler. An error pointer when no page could be had.
page* read_cache_page_once(address_space* mapping, u32 index,
                           int (*filler)(void* data, page* page), void* data) {
  page* spare = nullptr;
  for (;;) {
    page* p = find_get_page(mapping, index);
    if (p) {
      if (spare) page_cache_release(spare);
      return p;
    }
    if (!spare) {
      spare = page_cache_alloc_cold(mapping);
      if (!spare) return ERR_PTR<page>(-ENOMEM);
    }
    int error = add_to_page_cache_lru(spare, mapping, index, GFP_KERNEL);
    if (error == -EEXIST) continue;
    if (error == 0) error = filler(data, spare);
    if (error < 0) {
      page_cache_release(spare);
      return ERR_PTR<page>(error);
    }
    return spare;
  }
}

int __filemap_fdatawrite(address_space* mapping, u32 sync_mode) {
  if (mapping->backing_dev_info->memory_backed) return 0;
  writeback_control wbc = {};
  wbc.sync_mode = sync_mode;
  wbc.nr_to_write = (s32)(mapping->nrpages * 2);
  return do_writepages(mapping, &wbc);
}

}  // namespace

// ---- insertion, removal, look-up ----

int add_to_page_cache(page* page, address_space* mapping, u32 index, int gfp_mask) {
  int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) return error;
  page_cache_get(page);
  spin_lock_irq(&mapping->tree_lock);
  error = radix_tree_insert(&mapping->page_tree, index, page);
  if (!error) {
    // Nobody can see the page yet: a plain store takes its lock.
    page->flags |= 1u << PG_locked;
    page->mapping = mapping;
    page->index = index;
    mapping->nrpages++;
    pagecache_acct(1);
  } else {
    page_cache_release(page);
  }
  spin_unlock_irq(&mapping->tree_lock);
  return error;
}
EXPORT_SYMBOL(add_to_page_cache);

int add_to_page_cache_lru(page* page, address_space* mapping, u32 index, int gfp_mask) {
  int error = add_to_page_cache(page, mapping, index, gfp_mask);
  if (error == 0) lru_cache_add(page);
  return error;
}

void __remove_from_page_cache(page* page) {
  address_space* mapping = page->mapping;
  radix_tree_delete(&mapping->page_tree, page->index);
  page->mapping = nullptr;
  mapping->nrpages--;
  pagecache_acct(-1);
}

void remove_from_page_cache(page* page) {
  if (!PageLocked(page)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  address_space* mapping = page->mapping;
  spin_lock_irq(&mapping->tree_lock);
  __remove_from_page_cache(page);
  spin_unlock_irq(&mapping->tree_lock);
}

page* find_get_page(address_space* mapping, u32 index) {
  spin_lock_irq(&mapping->tree_lock);
  auto* p = static_cast<page*>(radix_tree_lookup(&mapping->page_tree, index));
  if (p) page_cache_get(p);
  spin_unlock_irq(&mapping->tree_lock);
  return p;
}
EXPORT_SYMBOL(find_get_page);

page* find_trylock_page(address_space* mapping, u32 index) {
  spin_lock_irq(&mapping->tree_lock);
  auto* p = static_cast<page*>(radix_tree_lookup(&mapping->page_tree, index));
  if (p && TestSetPageLocked(p)) p = nullptr;
  spin_unlock_irq(&mapping->tree_lock);
  return p;
}
EXPORT_SYMBOL(find_trylock_page);

page* find_lock_page(address_space* mapping, u32 index) {
  spin_lock_irq(&mapping->tree_lock);
  for (;;) {
    auto* p = static_cast<page*>(radix_tree_lookup(&mapping->page_tree, index));
    if (!p) break;
    page_cache_get(p);
    if (!TestSetPageLocked(p)) {
      spin_unlock_irq(&mapping->tree_lock);
      return p;
    }
    spin_unlock_irq(&mapping->tree_lock);
    lock_page(p);
    spin_lock_irq(&mapping->tree_lock);
    if (p->mapping == mapping && p->index == index) {
      spin_unlock_irq(&mapping->tree_lock);
      return p;
    }
    // Truncated (or moved) while this task slept.
    unlock_page(p);
    page_cache_release(p);
  }
  spin_unlock_irq(&mapping->tree_lock);
  return nullptr;
}
EXPORT_SYMBOL(find_lock_page);

page* find_or_create_page(address_space* mapping, u32 index, int gfp_mask) {
  page* spare = nullptr;
  page* p;
  for (;;) {
    p = find_lock_page(mapping, index);
    if (p) break;
    if (!spare) {
      spare = alloc_page((unsigned int)gfp_mask);
      if (!spare) return nullptr;
    }
    int error = add_to_page_cache_lru(spare, mapping, index, gfp_mask);
    if (error == 0) {
      p = spare;
      spare = nullptr;
      break;
    }
    if (error != -EEXIST) break;
  }
  if (spare) page_cache_release(spare);
  return p;
}
EXPORT_SYMBOL(find_or_create_page);

page* grab_cache_page_nowait(address_space* mapping, u32 index) {
  page* p = find_get_page(mapping, index);
  if (p) {
    if (!TestSetPageLocked(p)) return p;
    page_cache_release(p);
    return nullptr;
  }
  // The caller may hold file-system locks: the allocation must not call back into one.
  int gfp_mask = mapping_gfp_mask(mapping) & ~__GFP_FS;
  p = alloc_page((unsigned int)gfp_mask);
  if (p && add_to_page_cache_lru(p, mapping, index, gfp_mask)) {
    page_cache_release(p);
    p = nullptr;
  }
  return p;
}
EXPORT_SYMBOL(grab_cache_page_nowait);

u32 find_get_pages(address_space* mapping, u32 start, u32 nr_pages, page** pages) {
  spin_lock_irq(&mapping->tree_lock);
  u32 found = radix_tree_gang_lookup(&mapping->page_tree, reinterpret_cast<void**>(pages), start,
                                     nr_pages);
  for (u32 i = 0; i < found; i++) page_cache_get(pages[i]);
  spin_unlock_irq(&mapping->tree_lock);
  return found;
}

u32 find_get_pages_tag(address_space* mapping, u32* index, int tag, u32 nr_pages, page** pages) {
  spin_lock_irq(&mapping->tree_lock);
  u32 found = radix_tree_gang_lookup_tag(&mapping->page_tree, reinterpret_cast<void**>(pages),
                                         *index, nr_pages, tag);
  for (u32 i = 0; i < found; i++) page_cache_get(pages[i]);
  if (found) *index = pages[found - 1]->index + 1;
  spin_unlock_irq(&mapping->tree_lock);
  return found;
}

// ---- the page lock and the page waits ----

wait_queue_head_t* page_waitqueue(page* page) {
  const zone* z = page_zone(page);
  u32 hash = (reinterpret_cast<u32>(page) * kHashMultiplier) >> (32 - z->wait_table_bits);
  return &z->wait_table[hash];
}

void wait_on_page_bit(page* page, int bit_nr) {
  wait_queue_head_t* waitqueue = page_waitqueue(page);
  DEFINE_WAIT(wait);
  do {
    prepare_to_wait(waitqueue, &wait, TASK_UNINTERRUPTIBLE);
    if (test_bit(bit_nr, &page->flags)) {
      sync_page(page);
      io_schedule();
    }
  } while (test_bit(bit_nr, &page->flags));
  finish_wait(waitqueue, &wait);
}
EXPORT_SYMBOL(wait_on_page_bit);

void lock_page(page* page) {
  if (TestSetPageLocked(page)) __lock_page(page);
}
EXPORT_SYMBOL(lock_page);

void __lock_page(page* page) {
  wait_queue_head_t* waitqueue = page_waitqueue(page);
  DEFINE_WAIT(wait);
  while (TestSetPageLocked(page)) {
    prepare_to_wait(waitqueue, &wait, TASK_UNINTERRUPTIBLE);
    if (PageLocked(page)) {
      sync_page(page);
      io_schedule();
    }
  }
  finish_wait(waitqueue, &wait);
}
EXPORT_SYMBOL(__lock_page);

// Other pages share the head: everyone woken looks at its own page's bit again.
void unlock_page(page* page) {
  wait_queue_head_t* waitqueue = page_waitqueue(page);
  if (!TestClearPageLocked(page)) {
    QV_BUG(kModule, __LINE__);
    return;
  }
  if (waitqueue_active(waitqueue)) wake_up_all(waitqueue);
}
EXPORT_SYMBOL(unlock_page);

void end_page_writeback(page* page) {
  wait_queue_head_t* waitqueue = page_waitqueue(page);
  // A page marked for reclaim has its write-back ended by the rotation, unless it cannot
  // rotate.
  if (!TestClearPageReclaim(page) || rotate_reclaimable_page(page)) {
    if (!test_clear_page_writeback(page)) {
      QV_BUG(kModule, __LINE__);
      return;
    }
  }
  if (waitqueue_active(waitqueue)) wake_up_all(waitqueue);
}
EXPORT_SYMBOL(end_page_writeback);

page* read_cache_page(address_space* mapping, u32 index, int (*filler)(void* data, page* page),
                      void* data) {
  for (;;) {
    page* p = read_cache_page_once(mapping, index, filler, data);
    if (IS_ERR(p)) return p;
    mark_page_accessed(p);
    if (PageUptodate(p)) return p;
    lock_page(p);
    if (!p->mapping) {
      unlock_page(p);
      page_cache_release(p);
      continue;
    }
    if (PageUptodate(p)) {
      unlock_page(p);
      return p;
    }
    int error = filler(data, p);
    if (error < 0) {
      page_cache_release(p);
      return ERR_PTR<page>(error);
    }
    return p;
  }
}
EXPORT_SYMBOL(read_cache_page);

// ---- sync of a mapping ----

int filemap_fdatawrite(address_space* mapping) { return __filemap_fdatawrite(mapping, WB_SYNC_ALL); }
EXPORT_SYMBOL(filemap_fdatawrite);
int filemap_flush(address_space* mapping) { return __filemap_fdatawrite(mapping, WB_SYNC_NONE); }
EXPORT_SYMBOL(filemap_flush);

int wait_on_page_writeback_range(address_space* mapping, u32 start, u32 end) {
  if (end < start) return 0;
  int ret = 0;
  pagevec pvec;
  pagevec_init(&pvec, 0);
  u32 index = start;
  // Batches end at `end`; a batch of one page at least, so that the walk moves.
  while (u32 nr = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
                                     min_t<u32>(end - index, PAGEVEC_SIZE - 1) + 1)) {
    for (u32 i = 0; i < nr; i++) {
      page* p = pvec.pages[i];
      wait_on_page_writeback(p);
      if (PageError(p)) ret = -EIO;
    }
    pagevec_release(&pvec);
    cond_resched();
  }
  if (test_and_clear_bit(AS_ENOSPC, &mapping->flags)) ret = -ENOSPC;
  if (test_and_clear_bit(AS_EIO, &mapping->flags)) ret = -EIO;
  return ret;
}

int filemap_fdatawait(address_space* mapping) {
  return wait_on_page_writeback_range(mapping, 0, 0xFFFFFFFFu);
}
EXPORT_SYMBOL(filemap_fdatawait);

int filemap_write_and_wait(address_space* mapping) {
  if (!mapping->nrpages) return 0;
  int error = filemap_fdatawrite(mapping);
  return error ? error : filemap_fdatawait(mapping);
}

// ---- file mappings ----

int generic_file_mmap(file* file, vm_area_struct* vma) {
  address_space* mapping = file->f_mapping;
  if (!mapping->a_ops->readpage) return -ENOEXEC;
  update_atime(mapping->host);
  vma->vm_ops = &generic_file_vm_ops;
  return 0;
}
EXPORT_SYMBOL(generic_file_mmap);

int generic_file_readonly_mmap(file* file, vm_area_struct* vma) {
  if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE)) return -EINVAL;
  return generic_file_mmap(file, vma);
}
EXPORT_SYMBOL(generic_file_readonly_mmap);

page* filemap_nopage(vm_area_struct* area, unsigned long address, int* type) {
  file* filp = area->vm_file;
  address_space* mapping = filp->f_mapping;
  file_ra_state* ra = &filp->f_ra;
  inode* host = mapping->host;
  const u32 pgoff = ((address - area->vm_start) >> PAGE_CACHE_SHIFT) + area->vm_pgoff;
  int majmin = VM_FAULT_MINOR;
  bool did_readaround = false;

  for (;;) {  // from the size again after a page went away
    const u64 size = ((u64)i_size_read(host) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    bool direct = false;
    if (pgoff >= size) {
      // A fault beyond the end of the caller's own mapping is a bus error.
      if (area->vm_mm == current->mm) return NOPAGE_SIGBUS;
      direct = true;
    } else if (area->vm_flags & VM_RAND_READ) {
      direct = true;
    } else if (area->vm_flags & VM_SEQ_READ) {
      page_cache_readahead(mapping, ra, filp, pgoff);
    }

    page* p = nullptr;
    for (;;) {  // until the page is cached
      if (!direct) {
        p = find_get_page(mapping, pgoff);
        if (!p && (area->vm_flags & VM_SEQ_READ)) {
          handle_ra_miss(mapping, ra, pgoff);
        } else if (!p && ++ra->mmap_miss <= ra->mmap_hit + kMmapLotsaMiss) {
          if (!did_readaround) {
            majmin = VM_FAULT_MAJOR;
            inc_page_state(pgmajfault);
          }
          did_readaround = true;
          u32 ra_pages = max_sane_readahead(ra->ra_pages);
          if (ra_pages) {
            u32 start = pgoff > ra_pages / 2 ? pgoff - ra_pages / 2 : 0;
            do_page_cache_readahead(mapping, filp, start, ra_pages);
          }
          p = find_get_page(mapping, pgoff);
        }
        if (p) break;
      }
      direct = false;
      int error = page_cache_read(filp, pgoff);
      if (error == -ENOMEM) return NOPAGE_OOM;
      if (error < 0) return NOPAGE_SIGBUS;
    }

    if (!did_readaround) ra->mmap_hit++;
    if (!PageUptodate(p)) {
      if (!did_readaround) {
        majmin = VM_FAULT_MAJOR;
        inc_page_state(pgmajfault);
      }
      Fill fill = fill_page(filp, mapping, p);
      if (fill == Fill::Gone) continue;
      if (fill == Fill::Failed) return NOPAGE_SIGBUS;
    }
    mark_page_accessed(p);
    if (type) *type = majmin;
    return p;
  }
}
EXPORT_SYMBOL(filemap_nopage);

int filemap_populate(vm_area_struct* vma, unsigned long addr, unsigned long len, pgprot_t prot,
                     unsigned long pgoff, int nonblock) {
  file* filp = vma->vm_file;
  address_space* mapping = filp->f_mapping;
  if (!nonblock) force_page_cache_readahead(mapping, filp, pgoff, len >> PAGE_CACHE_SHIFT);
  while (len) {
    const u64 size = ((u64)i_size_read(mapping->host) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    if ((u64)pgoff + (len >> PAGE_CACHE_SHIFT) > size) return -EINVAL;
    page* p = filemap_getpage(filp, pgoff, nonblock);
    if (!p && !nonblock) return -ENOMEM;
    if (p) {
      int error = install_page(vma->vm_mm, vma, addr, p, prot.pgprot);
      if (error) {
        page_cache_release(p);
        return error;
      }
    } else if (pgoff != ((addr - vma->vm_start) >> PAGE_CACHE_SHIFT) + vma->vm_pgoff) {
      // A non-linear offset is kept in the entry itself.
      int error = install_file_pte(vma->vm_mm, vma, addr, pgoff, prot.pgprot);
      if (error) return error;
    }
    len = len > PAGE_SIZE ? len - PAGE_SIZE : 0;
    addr += PAGE_SIZE;
    pgoff++;
  }
  return 0;
}

}  // namespace tavro
