#include "tests/linux/fs/vfs_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim/drives/eastore.h"

#include "os2/mm/om_slab.h"

namespace vfs {

namespace fs = std::filesystem;

SbCalls sb_calls;

namespace {

void op_read_inode(inode*) { sb_calls.read_inode++; }
void op_dirty_inode(inode*) { sb_calls.dirty_inode++; }
void op_write_inode(inode* i, int sync) {
  sb_calls.write_inode++;
  sb_calls.last_written = i;
  sb_calls.write_sync = sync;
}
void op_put_inode(inode*) { sb_calls.put_inode++; }
void op_delete_inode(inode* i) {
  sb_calls.delete_inode++;
  sb_calls.last_deleted = i;
  if (completion* hold = sb_calls.hold_delete) {
    sb_calls.deleting = 1;
    wait_for_completion(hold);
    sb_calls.deleting = 0;
  }
  clear_inode(i);
}
void op_clear_inode(inode*) { sb_calls.clear_inode++; }
void op_put_super(super_block*) { sb_calls.put_super++; }
void op_write_super(super_block* sb) {
  sb_calls.write_super++;
  sb->s_dirt = 0;
}
int op_sync_fs(super_block*, int wait) {
  sb_calls.sync_fs++;
  sb_calls.sync_wait = wait;
  return 0;
}
int op_statfs(super_block*, kstatfs* buf) {
  sb_calls.statfs++;
  buf->f_bfree = 100;
  buf->f_ffree = 50;
  buf->f_bsize = 4096;
  return 0;
}
int op_remount_fs(super_block*, int* flags, char*) {
  sb_calls.remount_fs++;
  sb_calls.remount_flags = *flags;
  *flags |= sb_calls.remount_sets;
  return sb_calls.remount_answer;
}

}  // namespace

super_operations test_sops = {
    .alloc_inode = nullptr,
    .destroy_inode = nullptr,
    .read_inode = op_read_inode,
    .dirty_inode = op_dirty_inode,
    .write_inode = op_write_inode,
    .put_inode = op_put_inode,
    .drop_inode = nullptr,
    .delete_inode = op_delete_inode,
    .put_super = op_put_super,
    .write_super = op_write_super,
    .sync_fs = op_sync_fs,
    .write_super_lockfs = nullptr,
    .unlockfs = nullptr,
    .statfs = op_statfs,
    .remount_fs = op_remount_fs,
    .clear_inode = op_clear_inode,
    .umount_begin = nullptr,
    .show_options = nullptr,
};

namespace {

void run_body(void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }

struct Initcall {
  initcall_t fn;
  int result;
};

void initcall_body(void* arg) {
  auto* c = static_cast<Initcall*>(arg);
  c->result = c->fn();
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

VfsMachine::VfsMachine(double clock_factor, bool tick) : DoorMachine(clock_factor, tick) {
  linux_tasks::with_vfs_caches();
  sb_calls = {};
}

task_struct* VfsMachine::start(const std::function<void()>* body, const char* name) {
  return start_task(run_body, const_cast<std::function<void()>*>(body), name);
}

void VfsMachine::run(const std::function<void()>& body, const char* name) {
  task_struct* t = start(&body, name);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(wait_until([t] { return finished(t); }, 20000)) << name << " did not return";
}

int VfsMachine::initcall(initcall_t fn) {
  Initcall c = {fn, 0x7EEEEEEE};
  task_struct* t = start_task(initcall_body, &c, "initcall");
  EXPECT_NE(t, nullptr);
  EXPECT_TRUE(wait_until([t] { return finished(t); }, 20000));
  return c.result;
}

u32 VfsMachine::objects_in_use(kmem_cache_s* cache) {
  s64 n = 0;
  for (list_head* head : {&cache->lists.slabs_full, &cache->lists.slabs_partial})
    for (list_head* l = head->next; l != head; l = l->next) n += list_entry(l, slab, list)->inuse;
  for (array_cache* ac : {cache->array[0], cache->lists.shared})
    if (ac) n -= ac->avail;
  return (u32)n;
}

std::string VfsMachine::drive_state() const {
  std::vector<std::string> lines;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(drive_root())) {
    std::string rel = fs::relative(e.path(), drive_root()).string();
    lines.push_back(rel + (e.is_regular_file() ? "=" + contents(e.path()) : "/"));
  }
  std::sort(lines.begin(), lines.end());
  std::string state;
  for (const std::string& l : lines) state += l + "\n";
  fs::path side = sim::MetaStore::side_file(drive_root().string());
  return state + "side: " + (fs::exists(side) ? contents(side) : std::string("(none)"));
}

}  // namespace vfs
