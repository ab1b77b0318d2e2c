#include "tests/linux/fs/vfs_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "sim/drives/eastore.h"

#include "os2/mm/om_slab.h"

namespace vfs {

namespace fs = std::filesystem;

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
