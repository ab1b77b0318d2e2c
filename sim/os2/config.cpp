/*
 * Turns CONFIG.SYS text into loaded, initialised drivers and later shuts them down. start() queues
 * a job and creates a ring-0 thread whose trampoline takes it; the job runs load_driver for each
 * line in turn, then send_init_complete, and sets done_ under lock_, which releases wait().
 * load_driver maps the image, sets up its two selectors and the header chain, and hands the chain
 * to init_chain, which registers the headers that succeed. INIT COMPLETE and SHUTDOWN go only to
 * registered devices, so they depend on that registration having happened first.
 */
#include "sim/os2/config.h"

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>

#include "sim/cpu/cpu.h"
#include "sim/machine.h"
#include "sim/memory/gdt.h"
#include "sim/os2/os2api.h"
#include "sim/os2/threads.h"

namespace sim {
namespace {

// Bodies for ring-0 threads: create_ring0 takes a bare routine, which picks up the next one.
struct Ring0Job {
  std::function<void()> body;
  std::mutex lock;
  std::condition_variable cv;
  // Written and read under this job's lock, so a waiter cannot test it and then miss the
  // notification.
  bool done = false;
};
std::mutex g_jobs_lock;
// Guarded by g_jobs_lock and served first in, first out. A thread takes whichever job is at the
// front, so completion is tracked in the job and not by thread id.
std::deque<std::shared_ptr<Ring0Job>> g_jobs;

void ring0_trampoline() {
  std::shared_ptr<Ring0Job> job;
  {
    std::lock_guard g(g_jobs_lock);
    if (g_jobs.empty()) return;
    job = g_jobs.front();
    g_jobs.pop_front();
  }
  {
    // The inner scope ends host_code before the job is marked done, so no waiter is released while
    // it is still in force.
    MachineCode host_code;
    job->body();
  }
  std::lock_guard g(job->lock);
  job->done = true;
  job->cv.notify_all();
}

std::string trim(const std::string& s) {
  // Carriage return counts as a blank, so text with CR LF line ends parses the same as text with
  // LF alone.
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void set_limit(Gdt& gdt, uint16_t sel, uint32_t bytes) {
  Descriptor d;
  // Zero bytes means no size was answered: the descriptor stays as it is, and bytes - 1 cannot
  // wrap round.
  if (!sel || !bytes || !gdt.get(sel, &d)) return;
  d.granular = false;
  // A limit is the last valid offset, not a size: 0x1234 bytes give 0x1233, counted in bytes
  // because granular is off.
  d.limit = bytes - 1;
  gdt.set(sel, d);
}

}  // namespace

Config::Config(Os2& os2, Report report) : os2_(os2), report_(std::move(report)) {}

void Config::report(const std::string& line) {
  if (report_) report_(line);
}

std::vector<std::string> Config::device_lines(const std::string& config_sys) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < config_sys.size()) {
    size_t j = config_sys.find('\n', i);
    if (j == std::string::npos) j = config_sys.size();
    std::string line = trim(config_sys.substr(i, j - i));
    i = j + 1;
    // Only the first '=' splits the line, so options may contain more of them. "device = C:\X.SYS
    // /L=2" yields "C:\X.SYS /L=2", while "REM DEVICE=..." fails because its left side is "REM
    // DEVICE".
    size_t eq = line.find('=');
    if (eq == std::string::npos || upper(trim(line.substr(0, eq))) != "DEVICE") continue;
    std::string text = trim(line.substr(eq + 1));
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

void Config::on_ring0_thread(const std::function<void()>& body) {
  Machine& m = *Machine::current();
  // Shared with the queue and the thread, so the job stays valid if this call returns early
  // because the machine is stopping.
  auto job = std::make_shared<Ring0Job>();
  job->body = body;
  {
    std::lock_guard g(g_jobs_lock);
    g_jobs.push_back(job);
  }
  uint32_t tid = 0;
  if (!m.threads().create_ring0(&tid, ring0_trampoline)) {
    std::lock_guard g(g_jobs_lock);
    // Without a thread the job must leave the queue, or the next trampoline would run it in place
    // of its own. The body then never runs.
    std::erase(g_jobs, job);
    return;
  }
  // Waits in 20 ms slices because stopping() is a separate condition that the loop has to look at
  // again; the job's own notification ends the wait sooner.
  std::unique_lock lk(job->lock);
  while (!job->done && !m.cpu().stopping()) job->cv.wait_for(lk, std::chrono::milliseconds(20));
}

// As the OS/2 installation does before every boot: a driver's log of the previous boot,
// TAVRO32.LOG in LOGFILES, TMP or the driver's directory, becomes TAVRO32.LO0.
void Config::keep_previous_logs(const std::string& config_sys) {
  std::string dir;
  // The outer loop gives LOGFILES priority over TMP wherever they stand in the environment; an
  // entry with no value is passed over.
  for (const char* name : {"LOGFILES=", "TMP="}) {
    for (const std::string& e : os2_.environment())
      if (dir.empty() && e.rfind(name, 0) == 0 && e.size() > std::strlen(name)) dir = e.substr(std::strlen(name));
  }
  std::vector<std::string> dirs;
  if (!dir.empty()) {
    dirs.push_back(dir);
  } else {
    // With neither variable set, each driver's own directory is tried: "C:\DRV\X.SYS /V" gives
    // "C:\DRV", and a path without a backslash gives none.
    for (const std::string& line : device_lines(config_sys)) {
      std::string path = line.substr(0, line.find_first_of(" \t"));
      size_t cut = path.find_last_of('\\');
      if (cut != std::string::npos) dirs.push_back(path.substr(0, cut));
    }
  }
  for (std::string d : dirs) {
    if (d.back() != '\\') d += '\\';
    ResolvedPath log, old;
    if (os2_.drives().resolve(d + "TAVRO32.LOG", &log) != 0 || !log.exists || log.directory) continue;
    if (os2_.drives().resolve(d + "TAVRO32.LO0", &old) != 0) continue;
    std::error_code ec;
    // The error_code form does not throw, and the result is ignored: a log that cannot be renamed
    // does not stop the boot.
    std::filesystem::rename(log.host, old.host, ec);
  }
}

void Config::start(const std::string& config_sys) {
  {
    std::lock_guard g(lock_);
    // Only the first call has any effect. text_ is not written again after it, which lets the
    // config thread read it without the lock.
    if (started_) return;
    started_ = true;
    text_ = config_sys;
  }
  // Must come before the thread is created, since a driver may open a new log as soon as its INIT
  // runs.
  keep_previous_logs(config_sys);
  // The config thread outlives this call: it is the INIT-time caller for as long as a
  // driver's INIT keeps it.
  auto job = std::make_shared<Ring0Job>();
  // The job captures this, so the Config must outlive the thread. load_driver's result is ignored:
  // one failed line does not keep later drivers from loading. lock_ is taken only at the end,
  // leaving wait() callers free to time out meanwhile.
  job->body = [this] {
    for (const std::string& line : device_lines(text_)) load_driver(line);
    send_init_complete();
    std::lock_guard g(lock_);
    done_ = true;
    done_cv_.notify_all();
  };
  {
    std::lock_guard g(g_jobs_lock);
    g_jobs.push_back(job);
  }
  uint32_t tid = 0;
  if (!os2_.machine().threads().create_ring0(&tid, ring0_trampoline)) {
    report("CONFIG.SYS: no thread to run the configuration on");
    std::lock_guard g(g_jobs_lock);
    std::erase(g_jobs, job);
  }
}

bool Config::wait(int64_t timeout_ms) {
  std::unique_lock lk(lock_);
  // Any negative timeout waits without limit; zero just polls. Both forms test done_ first, so a
  // call after completion returns at once.
  if (timeout_ms < 0) {
    done_cv_.wait(lk, [this] { return done_; });
    return true;
  }
  return done_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return done_; });
}

bool Config::load_driver(const std::string& device_text) {
  Machine& m = os2_.machine();
  std::string path = device_text.substr(0, device_text.find_first_of(" \t"));
  ResolvedPath where;
  uint16_t rc = os2_.drives().resolve(path, &where);
  // resolve can succeed for a name that does not exist or is a directory, so both cases are turned
  // into error codes here.
  if (rc == 0 && !where.exists) rc = os2::ERROR_FILE_NOT_FOUND;
  if (rc == 0 && where.directory) rc = os2::ERROR_ACCESS_DENIED;
  if (rc) {
    report(path + ": the driver was not installed (error " + std::to_string(rc) + ")");
    return false;
  }
  LoadedImage image;
  std::string error;
  bool loaded;
  {
    MachineCode machine_code;
    loaded = m.load_image(where.host, &image, &error);
  }
  if (!loaded) {
    report(where.os2 + ": the driver was not installed: " + error);
    return false;
  }
  char where_text[96];
  std::snprintf(where_text, sizeof where_text, " loaded at %#x-%#x, %u imports resolved",
                image.start, image.end, image.imports);
  report(where.os2 + where_text);
  const tavro::qv_image_header* h = image.header;
  Gdt& gdt = m.gdt();
  uint16_t code_sel, data_sel;
  {
    MachineCode machine_code;
    code_sel = gdt.allocate();
    data_sel = gdt.allocate();
    if (!code_sel || !data_sel) {
      report(where.os2 + ": the driver was not installed: no selectors");
      return false;
    }
    // Both selectors start out spanning 0x10000 bytes, because the sizes to keep are known only
    // from the INIT answers; init_chain narrows them afterwards.
    gdt.set(code_sel, Descriptor::make(h->text16_start, 0x10000, Descriptor::kCode, 0, false));
    gdt.set(data_sel, Descriptor::make(h->data16_start, 0x10000, Descriptor::kData, 0, false));
  }
  apply_selector_fixups(h, code_sel, data_sel);
  // The chain opens the data object; its next pointers get the data selector.
  uint32_t at = h->data16_start;
  // Stops after 64 headers, so a circular chain ends, and before any header that would not fit
  // whole in the data object. The end marker is tested before the rewrite, which would otherwise
  // replace its selector half. A next with offset 0x40 becomes data_sel:0x40, and the walk goes on
  // at data16_start + 0x40.
  for (int n = 0; n < 64 && at + sizeof(tavro::os2_devhdr) <= h->data16_end; n++) {
    auto* hdr = reinterpret_cast<tavro::os2_devhdr*>(at);
    if (hdr->next == 0xFFFFFFFF) break;
    hdr->next = tavro::make_far16(data_sel, tavro::far16_off(hdr->next));
    at = h->data16_start + tavro::far16_off(hdr->next);
  }
  init_chain(Devices::walk_chain(m, h->data16_start, data_sel, code_sel), device_text);
  // True means the image was loaded and its chain run; a header whose INIT failed is only
  // reported.
  return true;
}

void Config::init_chain(const std::vector<Device>& chain, const std::string& device_text) {
  if (chain.empty()) return;
  Machine& m = os2_.machine();
  char drive = device_text.size() >= 2 && device_text[1] == ':'
                   ? static_cast<char>(std::toupper(static_cast<unsigned char>(device_text[0])))
                   : os2_.drives().default_drive();
  uint16_t final_cs = 0, final_ds = 0;
  for (const Device& dev : chain) {
    tavro::QV_RP out = {};
    uint16_t status = os2_.devices().request(
        dev, tavro::CMDInit,
        [&](tavro::QV_RP& rp, uint16_t sel, uint8_t* extra) {
          // Text too long for the extra area is cut to kExtra - 1 bytes, leaving room for the
          // terminating zero.
          size_t n = std::min<size_t>(device_text.size(), Devices::kExtra - 1);
          std::memcpy(extra, device_text.data(), n);
          extra[n] = 0;
          rp.InitIn.DevHlp = m.devhlp_entry();
          // Args points just past the packet in the same selector, where the copied DEVICE= text
          // is expected to lie.
          rp.InitIn.Args = tavro::make_far16(sel, sizeof(tavro::QV_RP));
          // Drives count from zero: "d:\x.sys" gives 'D' and so 3.
          rp.InitIn.Drive = static_cast<uint8_t>(drive - 'A');
        },
        &out);
    std::string name = dev.name.substr(0, dev.name.find_last_not_of(' ') + 1);
    if (status & tavro::STERR) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04x", status);
      report(name + ": INIT failed with status " + hex);
      // A failed header is not registered and its final sizes are not counted, but the rest of the
      // chain still gets its INIT.
      continue;
    }
    // The headers share one pair of selectors, so the largest answer wins: 0x1200 and 0x0800 keep
    // 0x1200.
    final_cs = std::max(final_cs, out.InitOut.FinalCS);
    final_ds = std::max(final_ds, out.InitOut.FinalDS);
    os2_.devices().add(dev);
  }
  MachineCode machine_code;
  // Done after the loop, so that every INIT in the chain still runs with the full segments. If
  // none succeeded both sizes are 0 and the limits stay.
  set_limit(m.gdt(), chain.front().code_sel, final_cs);
  set_limit(m.gdt(), chain.front().data_sel, final_ds);
}

void Config::send_init_complete() {
  for (const Device& dev : os2_.devices().all())
    if (dev.hdr()->capabilities & tavro::DEVCAP_INITCOMPLETE)
      os2_.devices().request(dev, tavro::CMDInitComplete, nullptr);
}

void Config::send_shutdown() {
  std::vector<Device> devs = os2_.devices().all();
  // The function is the outer loop, so every device has had function 0 before any gets function 1:
  // A0, B0, A1, B1 for devices A and B.
  for (uint8_t function : {0, 1})
    for (const Device& dev : devs)
      if (dev.hdr()->capabilities & tavro::DEVCAP_IOCTL2_SHUTDOWN)
        os2_.devices().request(dev, tavro::CMDShutdown,
                               [function](tavro::QV_RP& rp, uint16_t, uint8_t*) {
                                 rp.Shutdown.Function = function;
                               });
}

void Config::shutdown() { on_ring0_thread([this] { send_shutdown(); }); }

}  // namespace sim
