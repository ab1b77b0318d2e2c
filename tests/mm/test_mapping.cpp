/*
 * Stands in for a file system under the page cache. The kernel code under test calls through the
 * tables that init fills; the operation finds its TestFile from the inode or super block, notes
 * the call there, then acts as the test's setting says. Pages move through the usual states of
 * locked, up to date, dirty and under write-back, and some are deliberately left part-way for the
 * test to finish. init must come before anything else, and attach is a later step for tests that
 * need a registered super block. Requests to writeback_inodes are noted separately, in one global
 * record.
 */
#include "tests/mm/test_mapping.h"

#include <cstring>

#include "asm/errno.h"
#include "asm/uaccess.h"
#include "linux/aio.h"
#include "linux/dcache.h"
#include "linux/err.h"
#include "linux/gfp.h"
#include "linux/pagemap.h"
#include "linux/radix-tree.h"
#include "linux/spinlock.h"
#include "linux/string.h"

namespace test_mapping {

namespace {

TestFile* of(address_space* mapping) { return static_cast<TestFile*>(mapping->host->u.generic_ip); }
// Goes through p->mapping, so the page must still belong to the mapping when this runs.
TestFile* of(page* p) { return of(p->mapping); }

// The count keeps rising once the array is full: a 65th call makes it 65 but stores nothing, so a
// reader must bound its index by kRecords as well as by the count.
void record(u32* count, u32* array, u32 value) {
  if (*count < kRecords) array[*count] = value;
  (*count)++;
}

void fill(page* p) {
  auto* bytes = static_cast<u8*>(page_address(p));
  for (u32 i = 0; i < PAGE_SIZE; i++) bytes[i] = pattern(p->index, i);
}

int op_readpage(file*, page* p) {
  TestFile* f = of(p);
  // The hook runs before the call is counted and before f->read is looked at, so it can still
  // change the answer to this very call.
  if (f->read_hook) f->read_hook(f, p);
  // Tested ahead of the switch, so an error bit set below by Read::Fail counts only if a later
  // read finds it still there.
  if (PageError(p)) f->read_with_error++;
  record(&f->readpage_calls, f->read_index, p->index);
  switch (f->read) {
    case Read::Fill:
      complete_read(p);
      return 0;
    case Read::Fail:
      SetPageError(p);
      unlock_page(p);
      return -5;
    case Read::Leave:
      // The pointer is kept without a reference of its own. Past kRecords the page is still left
      // locked but is not listed.
      if (f->nleft < kRecords) f->left[f->nleft++] = p;
      return 0;
  }
  return 0;
}

int fill_from_list(void* data, page* p) { return op_readpage(static_cast<file*>(data), p); }

int op_readpages(file* filp, address_space* mapping, list_head* pages, unsigned int nr) {
  TestFile* f = of(mapping);
  record(&f->readpages_calls, f->readpages_nr, nr);
  if (f->readpages_leaves_pages) return 0;
  return read_cache_pages(mapping, pages, fill_from_list, filp);
}

int op_set_page_dirty(page* p) {
  of(p)->set_page_dirty_calls++;
  return __set_page_dirty_nobuffers(p);
}

int op_writepage(page* p, writeback_control* wbc) {
  TestFile* f = of(p);
  f->writepage_calls++;
  f->exceeded_in_writepage = dirty_exceeded;
  // Copied before the switch, so the pages_skipped increment of Write::Redirty does not show in
  // the copy.
  tavro::memcpy(&f->writepage_wbc, wbc, sizeof *wbc);
  switch (f->write) {
    case Write::Now:
      // Write-back is set before the unlock, so whoever gets the lock next finds the page under
      // write-back or already finished, never in between.
      test_set_page_writeback(p);
      unlock_page(p);
      end_page_writeback(p);
      return 0;
    case Write::Later:
      test_set_page_writeback(p);
      if (f->nlater < kRecords) f->later[f->nlater++] = p;
      unlock_page(p);
      return 0;
    case Write::Fail:
      // The error goes on the mapping, not the page, and write-back never starts. p->mapping is
      // read while the page lock still holds the page in place.
      set_bit(AS_EIO, &p->mapping->flags);
      unlock_page(p);
      return -5;
    case Write::Redirty:
      wbc->pages_skipped++;
      // Redirtied under the page lock. This goes through the mapping's own set_page_dirty slot, so
      // set_page_dirty_calls rises too.
      set_page_dirty(p);
      unlock_page(p);
      return 0;
    case Write::Error:
      test_set_page_writeback(p);
      SetPageError(p);
      unlock_page(p);
      end_page_writeback(p);
      return 0;
  }
  return 0;
}

// Writes nothing and leaves wbc as it came: dirty pages stay dirty although the answer is 0.
int op_writepages(address_space* mapping, writeback_control* wbc) {
  TestFile* f = of(mapping);
  f->writepages_calls++;
  tavro::memcpy(&f->last_wbc, wbc, sizeof *wbc);
  return 0;
}

int op_sync_page(page* p) {
  of(p)->sync_page_calls++;
  return 0;
}

int op_invalidatepage(page* p, unsigned long offset) {
  TestFile* f = of(p);
  if (f->invalidatepage_calls < kRecords) f->invalidate_offset[f->invalidatepage_calls] = offset;
  f->invalidatepage_calls++;
  // Offset 0 means the whole page goes, so its private mark goes too; a partial cut, say from 904,
  // keeps it.
  if (offset == 0) ClearPagePrivate(p);
  return 1;
}

int op_releasepage(page* p, int) {
  TestFile* f = of(p);
  f->releasepage_calls++;
  if (f->releasepage_answer) ClearPagePrivate(p);
  return f->releasepage_answer;
}

// As an in-memory file system: a page that is not up to date is zeroed outside the range.
int op_prepare_write(file*, page* p, unsigned int from, unsigned int to) {
  TestFile* f = of(p);
  if (f->prepare_calls < kRecords) {
    f->prepare_from[f->prepare_calls] = from;
    f->prepare_to[f->prepare_calls] = to;
    f->prepare_index[f->prepare_calls] = p->index;
  }
  f->prepare_calls++;
  // Comes after the recording and before the error test: a failing call is still on record, and
  // the hook can set prepare_error for the call it runs in.
  if (f->prepare_hook) f->prepare_hook(f, p);
  if (f->prepare_error) return f->prepare_error;
  if (!PageUptodate(p)) {
    auto* bytes = static_cast<u8*>(page_address(p));
    // For a write of bytes 100 to 299, from is 100 and to is 300: bytes 0 to 99 and 300 to 4095
    // are cleared. A whole-page write clears nothing.
    tavro::memset(bytes, 0, from);
    tavro::memset(bytes + to, 0, PAGE_SIZE - to);
  }
  return 0;
}

int op_commit_write(file*, page* p, unsigned int from, unsigned int to) {
  TestFile* f = of(p);
  if (f->commit_calls < kRecords) {
    f->commit_from[f->commit_calls] = from;
    f->commit_to[f->commit_calls] = to;
  }
  f->commit_calls++;
  inode* host = p->mapping->host;
  // The end of the write in the file: index 2 with to at 100 gives 8192 + 100 = 8292. The cast
  // comes before the shift so that a large index does not overflow 32 bits. The size grows but
  // never shrinks here.
  loff_t pos = ((loff_t)p->index << PAGE_SHIFT) + to;
  if (pos > host->i_size) i_size_write(host, pos);
  // The whole page may be marked although just from..to was written, because op_prepare_write
  // zeroed the rest of a page that was not up to date.
  SetPageUptodate(p);
  set_page_dirty(p);
  return 0;
}

// Moves one segment between the program and the file at pos: the bytes moved.
size_t direct_segment(TestFile* f, int rw, const iovec* iv, loff_t pos, size_t n) {
  u8 chunk[256];
  size_t done = 0;
  while (done < n) {
    // Data passes through the small stack buffer in pieces: 600 bytes go as 256, 256 and 88.
    size_t piece = n - done < sizeof chunk ? n - done : sizeof chunk;
    char* user = static_cast<char*>(iv->iov_base) + done;
    loff_t at = pos + (loff_t)done;
    if (rw == WRITE) {
      // A non-zero answer means some bytes could not be copied. The whole piece is then left out
      // of the count, so after a fault done is a multiple of 256.
      if (__copy_from_user_ll(chunk, user, piece)) break;
      // Bytes beyond direct_data are dropped but still count as moved.
      for (size_t i = 0; i < piece; i++)
        if (at + (loff_t)i < (loff_t)sizeof f->direct_data) f->direct_data[at + i] = chunk[i];
    } else {
      // The pattern is worked out from the file position: position 5000 is offset 904 of page 1.
      for (size_t i = 0; i < piece; i++)
        chunk[i] = pattern((u32)((at + (loff_t)i) >> PAGE_SHIFT), (u32)(at + (loff_t)i) & (PAGE_SIZE - 1));
      if (__copy_to_user_ll(user, chunk, piece)) break;
    }
    done += piece;
  }
  return done;
}

int op_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t offset, unsigned long nr_segs) {
  TestFile* f = of(iocb->ki_filp->f_mapping);
  f->direct_calls++;
  f->direct_rw = rw;
  f->direct_offset = offset;
  f->direct_segs = nr_segs;
  size_t total = 0;
  for (unsigned long i = 0; i < nr_segs; i++) total += iov[i].iov_len;
  f->direct_bytes = total;
  if (f->direct == Direct::Fail) return -5;
  size_t want = total;
  // Clamped at 0, since the subtraction is unsigned and would wrap when direct_short_by exceeds
  // the total.
  if (f->direct == Direct::Short) want = total > f->direct_short_by ? total - f->direct_short_by : 0;
  size_t moved = 0;
  for (unsigned long i = 0; i < nr_segs && moved < want; i++) {
    // With segments of 300 and 500 bytes and direct_short_by 100, want is 700: the first segment
    // moves 300 and the second is cut to 400.
    size_t n = iov[i].iov_len < want - moved ? iov[i].iov_len : want - moved;
    size_t got = direct_segment(f, rw, &iov[i], offset + (loff_t)moved, n);
    moved += got;
    if (got != n) break;
  }
  if (f->direct == Direct::Queue) {
    // A synchronous waiter sleeps while ki_users is non-zero and then takes its result from
    // ki_user_data. Both are set before the return, so it finds the request complete.
    iocb->ki_user_data = moved;
    iocb->ki_users = 0;
    return -EIOCBQUEUED;
  }
  return (int)moved;
}

TestFile* of(super_block* sb) { return static_cast<TestFile*>(sb->s_fs_info); }

void op_write_super(super_block* sb) { of(sb)->write_super_calls++; }

void op_write_inode(inode* i, int sync) {
  TestFile* f = of(&i->i_data);
  f->write_inode_calls++;
  f->write_inode_sync = sync;
}

int op_setattr(dentry* d, iattr* attr) {
  TestFile* f = of(&d->d_inode->i_data);
  // Recorded before the permission check, so a refused change is counted as well.
  f->setattr_calls++;
  f->setattr_valid = attr->ia_valid;
  int error = inode_change_ok(d->d_inode, attr);
  return error ? error : inode_setattr(d->d_inode, attr);
}

// attach makes its instances with sget directly, so mounting the type by name just fails.
super_block* no_mount(file_system_type*, int, const char*, void*) { return ERR_PTR<super_block>(-ENODEV); }
file_system_type mapping_type = {"testmapping", 0, no_mount, kill_anon_super, nullptr, nullptr, {nullptr, nullptr}};

int op_sendpage(file* filp, page* p, int offset, unsigned int size, loff_t*, int more) {
  SendTarget* t = static_cast<SendTarget*>(filp->private_data);
  u32 n = t->calls++;
  if (n < kRecords) t->pieces[n] = {offset, size, more, p->index};
  // calls is already incremented and so counts from 1, while n counts from 0: with fail_at 2,
  // pieces[1] is recorded and then the error is answered. A fail_at of 0 never fails.
  if (t->fail_at && t->calls == t->fail_at) return t->error;
  return (int)size;
}

void note_request(writeback_control* wbc) {
  WritebackRequests& r = writeback_requests;
  // The first request fills both first and last; later ones replace last alone.
  if (!r.calls++) tavro::memcpy(&r.first, wbc, sizeof *wbc);
  tavro::memcpy(&r.last, wbc, sizeof *wbc);
}

}  // namespace

WritebackRequests writeback_requests;

void record_writeback_requests() {
  std::memset(&writeback_requests, 0, sizeof writeback_requests);
  qv_writeback_inodes_hook = note_request;
}

void init(SendTarget* t) {
  std::memset(t, 0, sizeof *t);
  t->fops.sendpage = op_sendpage;
  t->filp.f_op = &t->fops;
  t->filp.f_mode = FILE_MODE_WRITE;
  // The target points into itself here and at fops, so it must stay at the same address after
  // init.
  t->filp.private_data = t;
  atomic_set(&t->filp.f_count, 1);
}

void init(TestFile* f, loff_t size, bool with_readpages) {
  // Zeroing also picks the default answers, the first value of each enum: Read::Fill, Write::Now
  // and Direct::All, with no hooks and no prepare error. A test changes these after init, as
  // another init wipes them.
  std::memset(f, 0, sizeof *f);
  f->ops.readpage = op_readpage;
  f->ops.readpages = with_readpages ? op_readpages : nullptr;
  f->ops.writepage = op_writepage;
  f->ops.writepages = op_writepages;
  f->ops.sync_page = op_sync_page;
  f->ops.set_page_dirty = op_set_page_dirty;
  f->ops.prepare_write = op_prepare_write;
  f->ops.commit_write = op_commit_write;
  f->ops.invalidatepage = op_invalidatepage;
  f->ops.releasepage = op_releasepage;
  f->ops.direct_IO = op_direct_IO;
  // Zero would mean that the buffers are refused release, so this default has to be set
  // explicitly.
  f->releasepage_answer = 1;

  f->bdi = {32, 0, 0, nullptr, nullptr, default_unplug_io_fn, nullptr};

  f->sops.write_super = op_write_super;
  f->sops.write_inode = op_write_inode;
  f->iops.setattr = op_setattr;
  f->sb = &f->own_sb;
  f->own_sb.s_maxbytes = 0x7FFFFFFF;
  f->own_sb.s_op = &f->sops;
  f->own_sb.s_fs_info = f;
  INIT_LIST_HEAD(&f->own_sb.s_dirty);
  INIT_LIST_HEAD(&f->own_sb.s_io);

  inode* ino = &f->ino;
  ino->i_size = size;
  ino->i_mode = 0100644;
  atomic_set(&ino->i_count, 1);
  ino->i_nlink = 1;
  ino->i_op = &f->iops;
  // Last touched at second 1: every stamp from the kernel's clock differs.
  ino->i_atime = ino->i_mtime = ino->i_ctime = {1, 0};
  ino->i_sb = f->sb;
  INIT_LIST_HEAD(&ino->i_list);
  sema_init(&ino->i_sem, 1);
  ino->i_mapping = &ino->i_data;
  ino->u.generic_ip = f;
  atomic_set(&f->dent.d_count, 1);
  f->dent.d_inode = ino;
  f->dent.d_parent = &f->dent;  // a root of its own, as every dentry has a parent
  spin_lock_init(&f->dent.d_lock);
  address_space* m = &ino->i_data;
  m->host = ino;
  INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
  spin_lock_init(&m->tree_lock);
  m->a_ops = &f->ops;
  INIT_LIST_HEAD(&m->i_mmap);
  INIT_LIST_HEAD(&m->i_mmap_shared);
  sema_init(&m->i_shared_sem, 1);
  // The mapping's flags word holds the allocation mask together with the error bits such as
  // AS_EIO, which is why op_writepage sets a single bit in it.
  m->flags = GFP_HIGHUSER;
  m->backing_dev_info = &f->bdi;
  spin_lock_init(&m->private_lock);
  INIT_LIST_HEAD(&m->private_list);

  f->filp.f_mapping = m;
  f->filp.f_dentry = &f->dent;
  f->filp.f_mode = FILE_MODE_READ | FILE_MODE_WRITE;
  atomic_set(&f->filp.f_count, 1);
  // Takes the read-ahead window from the mapping's backing device, so bdi and backing_dev_info
  // must be set by now.
  file_ra_state_init(&f->filp.f_ra, m);
}

bool attach(TestFile* f) {
  static bool registered;
  // The type is registered once for the whole program; after a failure the flag stays false and
  // the next call tries again.
  if (!registered && register_filesystem(&mapping_type)) return false;
  registered = true;
  // With no test function sget matches no existing instance and makes a new one, returned with
  // s_umount held for writing. That is released below before the root is checked, so the failure
  // path does not keep it.
  super_block* sb = sget(&mapping_type, nullptr, set_anon_super, nullptr);
  if (IS_ERR(sb)) return false;
  sb->s_op = &f->sops;
  sb->s_fs_info = f;
  sb->s_maxbytes = f->own_sb.s_maxbytes;
  sb->s_flags = f->own_sb.s_flags | SB_ACTIVE;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  inode* root = new_inode(sb);
  if (root) {
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_alloc_root(root);
  }
  up_write(&sb->s_umount);
  if (!sb->s_root) return false;
  f->sb = sb;
  f->ino.i_sb = sb;
  spin_lock(&inode_lock);
  // The move unlinks i_list first, which relies on init having made it a valid empty list.
  // inode_lock guards both the list and the inode count.
  list_move(&f->ino.i_list, &inode_in_use);
  inodes_stat.nr_inodes++;
  spin_unlock(&inode_lock);
  // Called after the unlock because it takes inode_lock itself, and after i_sb is set because the
  // hash depends on the super block.
  __insert_inode_hash(&f->ino, f->ino.i_ino);
  return true;
}

// A zeroed page never passes: neighbouring pattern bytes differ by one, so they cannot both be 0.
bool holds_pattern(const page* p) {
  const auto* bytes = static_cast<const u8*>(page_address(p));
  for (u32 i = 0; i < PAGE_SIZE; i++)
    if (bytes[i] != pattern(p->index, i)) return false;
  return true;
}

int read_filler(void* data, page* p) {
  // Goes through the same operation as the mapping's slot, so these reads are counted and obey
  // f->read and the hook too.
  return op_readpage(&static_cast<TestFile*>(data)->filp, p);
}

void complete_read(page* p) {
  // Contents first, then the flag, then the unlock: a task woken by the unlock checks the flag and
  // may read the bytes at once.
  fill(p);
  SetPageUptodate(p);
  unlock_page(p);
}

page* cached_page(TestFile* f, u32 index, bool filled) {
  page* p = alloc_page(GFP_KERNEL);
  if (!p) return nullptr;
  // On success the page comes back locked and with a reference for the cache. On failure, such as
  // an index already in use, the cache holds nothing and the page is freed here.
  if (add_to_page_cache(p, &f->ino.i_data, index, GFP_KERNEL)) {
    __free_page(p);
    return nullptr;
  }
  if (filled) {
    fill(p);
    SetPageUptodate(p);
  }
  unlock_page(p);
  // Drops the reference from alloc_page. The returned pointer is borrowed from the cache, so a
  // test that looks at the page after its removal must take its own reference first.
  page_cache_release(p);
  return p;
}

}  // namespace test_mapping
