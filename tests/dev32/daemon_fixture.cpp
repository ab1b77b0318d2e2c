/*
 * Builds a simulated machine on which programs reach the driver's open, close and IOCTL code
 * through two device headers made here, with a scripted program playing the daemon. A request
 * enters through strategy(), which moves to a flat stack and lets serve() pick the handler. The
 * fake daemon fetches a command with IOCTL function 1, logs it and sends its answer with function
 * 2. Script and log travel between test and daemon in globals under g_lock. The script must be in
 * place before the daemon starts, because the daemon copies it once.
 */
#include "daemon_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>

#include "os2/devhlp.h"
#include "os2/qvdaemon.h"
#include "os2/qvdevlist.h"
#include "os2/qvdispatch.h"
#include "os2/qvioctl.h"
#include "os2/qvvars.h"
#include "os2/reqpkt.h"
#include "os2/stub16.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/flat_stack.h"
#include "sim/cpu/stack_switch.h"
#include "sim/drives/eastore.h"
#include "sim/memory/gdt.h"
#include "sim/memory/physmem.h"
#include "sim/os2/threads.h"
#include "sim/memory/vm.h"

namespace daemon_test {

namespace fs = std::filesystem;
using namespace tavro;

// Guards g_fetched and g_script, which the test and the daemon program's thread both touch.
std::mutex g_lock;
std::vector<Fetched> g_fetched;
DaemonScript g_script;

namespace {

struct Call {
  QV_RP* rp;
  u32 status;
};

// Runs on the flat stack. A command without a case keeps the STDON that strategy() put in status,
// so it completes as done.
void serve(void* arg) {
  auto* c = static_cast<Call*>(arg);
  switch (c->rp->Command) {
    case CMDOpen: c->status = QV_StratOpen(c->rp); break;
    case CMDClose: c->status = QV_StratClose(c->rp); break;
    case CMDGenIOCTL: c->status = QV_StratIOCtl(c->rp); break;
    default: break;
  }
}

// The devices' strategy routine: what the driver's 16-bit stubs and flat-stack entry do. The
// request runs on a flat 8 KB stack of its own with a cleared thread_info at its base, so that
// code which looks at `current` finds a task-less context rather than a program's stack.
void strategy(stub16_regs* r) {
  sim::Machine& m = *sim::Machine::current();
  devhlp_regs v = {};
  v.fn = DevHlp_VirtToLin;
  // The packet's address arrives as a 16:16 pointer in ES:BX, so the upper half of EBX is masked
  // off. The linear address comes back in v.eax.
  v.eax = make_far16(r->es, r->ebx & 0xFFFF);
  m.devhlp(&v);
  Call c{reinterpret_cast<QV_RP*>(v.eax), STDON};
  uint32_t block = 0;
  {
    sim::MachineCode machine_code;
    if (m.vm().alloc(VMDHA_FIXED, 2 * sim::kFlatStackSize, sim::kAnyPhys, &block) != 0) std::abort();
  }
  // Two stack sizes were allocated so that an aligned stack fits wherever the block begins. With 8
  // KB stacks, a block at 0x5000 gives base 0x6000, and the stack ends at 0x8000, inside the
  // block's end at 0x9000.
  uint32_t base = (block + sim::kFlatStackSize - 1) & ~(sim::kFlatStackSize - 1);
  uint32_t top = sim::prepare_flat_stack(reinterpret_cast<void*>(base), nullptr);
  // Machine calls from the flat stack run back on this thread's own stack, below this frame.
  volatile char here = 0;
  uint32_t* slot = sim_stack_switch_slot();
  // The old value goes back after the run, because the new one points below this frame and means
  // nothing once strategy() has returned.
  uint32_t saved = *slot;
  *slot = (reinterpret_cast<uint32_t>(&here) - 4096) & ~15u;
  {
    sim::DriverCode driver;
    sim::run_on_stack(top, serve, &c);
  }
  *slot = saved;
  {
    sim::MachineCode machine_code;
    m.vm().free(block);
  }
  c.rp->Status = static_cast<u16>(c.status);
}

struct Packet {
  uint32_t rc, cbMaxDataLen, cmd, hcmd, cmdBlockID, cbCmdDataLen;
};
// The packet crosses the IOCTL as raw bytes, so its six dwords must stay in this order and without
// padding.
static_assert(sizeof(Packet) == 24);

// Returns 1 when the device cannot be opened, otherwise 0 after the fetch loop has ended for
// whatever reason.
int fake_daemon(sim::ProgramContext& ctx) {
  sim::Os2Api& api = *ctx.api;
  uint32_t h = 0, action = 0;
  uint16_t orc = api.DosOpen("TAVROD$", &h, &action, 0, 0, 1, 0x42);
  if (orc != 0) return 1;
  DaemonScript script;
  {
    // The copy lets the answer callback run without the lock held, and keeps a later change of
    // g_script away from a running daemon.
    std::lock_guard g(g_lock);
    script = g_script;
  }
  auto* pk = static_cast<Packet*>(ctx.alloc(sizeof(Packet)));
  uint32_t size = script.buffer;
  auto buffer_of = [&](uint32_t n) { return static_cast<uint8_t*>(ctx.alloc(n ? n : 1)); };
  uint8_t* buf = buffer_of(size);
  uint32_t out_size = 16384;
  uint8_t* out = buffer_of(out_size);
  for (;;) {
    // The last round's answer rewrote the packet, so it is cleared before each fetch.
    std::memset(pk, 0, sizeof *pk);
    pk->cbMaxDataLen = size;
    uint32_t plen = sizeof *pk;
    // With buffer 4096 and data_len_max 100, the packet promises 4096 bytes while the IOCTL itself
    // passes a data length of 100.
    uint32_t dlen = script.data_len_max ? script.data_len_max : size;
    uint16_t status = 0;
    api.DosDevIOCtl(h, 0xF0, 1, pk, sizeof *pk, &plen, buf, size, &dlen, &status);
    Fetched f{pk->rc, pk->cbMaxDataLen, pk->cmd, pk->hcmd, pk->cmdBlockID, pk->cbCmdDataLen,
              {}, status};
    // On a retry cbCmdDataLen names the length that is needed, not bytes delivered, so no data is
    // copied. Otherwise the copy is held to the buffer's size.
    if (status == STDON && pk->cmd != QV_DMN_RETRY)
      f.data.assign(buf, buf + std::min(pk->cbCmdDataLen, size));
    {
      // Logged before the exits below, so a failed fetch and the stop command also show in the
      // log.
      std::lock_guard g(g_lock);
      g_fetched.push_back(f);
    }
    if (status != STDON) break;
    if (pk->cmd == QV_DMN_STOP) break;
    if (pk->cmd == QV_DMN_RETRY) {
      if (!script.grow) break;
      // A first buffer of 16 bytes and a retry naming 5000 lead to a second fetch with 5000. The
      // retry itself gets no answer.
      size = pk->cbCmdDataLen;
      buf = buffer_of(size);
      if (!buf) break;
      continue;
    }
    Answer a;
    if (script.answer) {
      a = script.answer(f);
    } else {
      a.data = f.data;
    }
    if (!a.reply) {
      if (a.close_after) break;
      continue;
    }
    pk->rc = a.rc;
    // XOR with the default 0 leaves the handle as fetched. A handle of 5 with hcmd_xor 1 goes back
    // as 4.
    pk->hcmd ^= a.hcmd_xor;
    pk->cmdBlockID ^= a.block_xor;
    pk->cbCmdDataLen = a.declared_len == UINT32_MAX ? static_cast<uint32_t>(a.data.size())
                                                    : a.declared_len;
    if (a.data.size() > out_size) {
      out_size = static_cast<uint32_t>(a.data.size());
      out = buffer_of(out_size);
    }
    if (!a.data.empty()) std::memcpy(out, a.data.data(), a.data.size());
    plen = sizeof *pk;
    // The IOCTL passes the true size even when declared_len puts another one in the packet, so a
    // test can make the two disagree.
    uint32_t olen = static_cast<uint32_t>(a.data.size());
    api.DosDevIOCtl(h, 0xF0, 2, pk, sizeof *pk, &plen, out, olen, &olen, &status);
    if (a.close_after) break;
  }
  api.DosClose(h);
  return 0;
}

}  // namespace

DaemonMachine::DaemonMachine(const sim::MachineConfig& config) : tm(config) {
  {
    std::lock_guard g(g_lock);
    // These globals outlive a machine, so an earlier test's log and script are dropped here.
    g_fetched.clear();
    g_script = {};
  }
  char tmpl[] = "/tmp/tavro-daemon-XXXXXX";
  root_ = mkdtemp(tmpl);
  fs::create_directories(root_ / "BIN");
  std::ofstream(root_ / "BIN" / "FAKED.EXE") << "MZ tavro-program faked\r\n";
  os2.drives().map('C', root_.string());
  os2.programs().register_builtin("faked", fake_daemon);

  sim::Machine& m = tm.machine();
  uint32_t block = 0;
  m.vm().alloc(VMDHA_FIXED, 4096, 0xFFFFFFFF, &block);
  // The code segment starts 0x10 bytes below strategy(), so that the entry offset 0x10 stored in
  // each header lands on the function.
  uint32_t base = reinterpret_cast<uint32_t>(&strategy) - 0x10;
  uint16_t code_sel = m.gdt().allocate();
  uint16_t data_sel = m.gdt().allocate();
  m.gdt().set(code_sel, sim::Descriptor::make(base, 0x10000, sim::Descriptor::kCode, 0, false));
  m.gdt().set(data_sel, sim::Descriptor::make(block, 4096, sim::Descriptor::kData, 0, false));
  const char* names[] = {"TAVROD$ ", "TAVRO32$"};
  for (int i = 0; i < 2; i++) {
    // Both headers share one fixed block, at offsets 0 and 30, and data_sel spans the whole block.
    auto* hdr = reinterpret_cast<os2_devhdr*>(block + 30 * i);
    std::memset(hdr, 0, sizeof *hdr);
    hdr->next = 0xFFFFFFFF;
    hdr->attribute = 0x8980;
    hdr->strategy = 0x10;
    // Each name fills its 8 bytes exactly, so no terminator is copied.
    std::memcpy(hdr->name, names[i], 8);
    sim::Device d{names[i], block + 30u * i, code_sel, data_sel};
    os2.devices().add(d);
  }
  qv_is_smp = 0;
  qv_InfoSegLDTPtr = m.lis();
  // As the boot's system values would give it: vmalloc refuses areas larger than memory.
  num_physpages = m.phys().size() >> 12;
}

DaemonMachine::~DaemonMachine() {
  num_physpages = 0;
  // The daemon must end before its drive directory is removed and before the members it runs on
  // are destroyed.
  if (qv_daemon_pid) stop_daemon();
  sim::remove_drive_root(root_.string());
}

uint16_t DaemonMachine::start(const std::string& name, sim::ProgramMain main) {
  return start_with_args(name, std::move(main), "");
}

uint16_t DaemonMachine::start_with_args(const std::string& name, sim::ProgramMain main,
                                        const std::string& tail) {
  os2.programs().register_builtin(name, std::move(main));
  std::ofstream(root_ / "BIN" / (name + ".EXE")) << "MZ tavro-program " << name << "\r\n";
  sim::ResultCodes rc;
  std::string path = "C:\\BIN\\" + name + ".EXE";
  // OS/2 takes the program name, a null, the arguments and two more nulls. A tail of "x" for
  // program T gives C:\BIN\T.EXE, null, x, null, null.
  std::string args = path + '\0' + tail + '\0' + '\0';
  if (sim::Os2Api(os2, sim::Threads::kSystemPid)
          .DosExecPgm(nullptr, 0, 1, args.c_str(), nullptr, &rc, path.c_str()) != 0)
    std::abort();
  // For an asynchronous start, codeTerminate holds the new process's id rather than an exit code.
  return static_cast<uint16_t>(rc.codeTerminate);
}

void DaemonMachine::start_daemon(const DaemonScript& script) {
  {
    std::lock_guard g(g_lock);
    // Set before DosExecPgm, since the daemon copies the script as soon as it has opened the
    // device.
    g_script = script;
  }
  sim::ResultCodes rc;
  if (sim::Os2Api(os2, sim::Threads::kSystemPid)
          .DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, "C:\\BIN\\FAKED.EXE") != 0)
    std::abort();
  daemon_pid = static_cast<uint16_t>(rc.codeTerminate);
  int attached = -1;
  tm.ring0([&] { attached = QV_wait_for_daemon(); });
  if (attached != 0) std::abort();
}

void DaemonMachine::start_machine_daemon() {
  fs::create_directories(root_ / "TAVRO");
  std::ofstream(root_ / "TAVRO" / "TAVROD.EXE") << "MZ tavro-program tavrod\r\n";
  sim::ResultCodes rc;
  if (sim::Os2Api(os2, sim::Threads::kSystemPid)
          .DosExecPgm(nullptr, 0, 1, nullptr, nullptr, &rc, "C:\\TAVRO\\TAVROD.EXE") != 0)
    std::abort();
  daemon_pid = static_cast<uint16_t>(rc.codeTerminate);
  int attached = -1;
  tm.ring0([&] { attached = QV_wait_for_daemon(); });
  if (attached != 0) std::abort();
}

void DaemonMachine::stop_daemon() {
  tm.ring0([] { QV_daemon_shutdown(); });
  // Relies on daemon_pid from one of the start methods. The fake daemon leaves its loop when it
  // fetches QV_DMN_STOP.
  wait_program(daemon_pid);
}

void DaemonMachine::wait_program(uint16_t pid) { os2.programs().wait(pid); }

bool Holdings::operator==(const Holdings& o) const {
  // The byte comparison takes in the whole of stat, so a field added to it is compared without a
  // change here.
  return std::memcmp(&stat, &o.stat, sizeof stat) == 0 && vm == o.vm && free_phys == o.free_phys;
}

void PrintTo(const Holdings& h, std::ostream* os) {
  *os << "{records " << h.stat.total_obj << ", bytes " << h.stat.total_sz << ", blocks "
      << h.vm.blocks << ", locks " << h.vm.locks << ", phys blocks " << h.vm.phys_blocks
      << ", free phys " << h.free_phys << "}";
}

Holdings holdings() {
  sim::Machine& m = *sim::Machine::current();
  Holdings h;
  {
    std::optional<sim::KernelEntry> ring0;
    // A caller that already holds the CPU token is in the kernel and must not enter again. For
    // others the entry lasts until this block ends.
    if (!m.cpu().holds_token()) ring0.emplace(m.cpu());
    QV_get_memstat(&h.stat);
  }
  h.vm = m.vm().counts();
  h.free_phys = m.phys().free_bytes();
  return h;
}

std::vector<Fetched> DaemonMachine::fetched() {
  std::lock_guard g(g_lock);
  return g_fetched;
}

}  // namespace daemon_test
