// tavro-machine (./tavro boot): boots the simulated OS/2 machine from a CONFIG.SYS, prints the
// text screen line by line as the boot writes it, and ends with an orderly shutdown.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os2/reqpkt.h"
#include "sim/cpu/clock.h"
#include "sim/drives/drives.h"
#include "sim/drives/eastore.h"
#include "sim/machine.h"
#include "sim/os2/config.h"
#include "sim/os2/devices.h"
#include "sim/os2/os2api.h"
#include "sim/os2/screen.h"
#include "sim/programs/programs.h"

namespace fs = std::filesystem;

namespace {

// Machine time the programs get after the drivers' SHUTDOWN, before the machine stops them.
constexpr uint64_t kShutdownGraceMs = 1000;

constexpr const char* kUsage =
    "usage: tavro boot [options]\n"
    "  --drive C=DIR        a host directory as drive C (repeatable for other letters);\n"
    "                       an empty or missing C gets the sample installation\n"
    "  --config TEXT        the CONFIG.SYS text (default: C:\\CONFIG.SYS)\n"
    "  --env NAME=VALUE     a variable of the OS/2 environment (repeatable)\n"
    "  --time-limit SECONDS machine seconds to run before the orderly shutdown\n"
    "                       (default: shut down once the configuration is done)\n"
    "  --clock-speed FACTOR machine time runs FACTOR times faster than real time\n"
    "  --no-verbose         the DEVICE= lines without their /V options\n"
    "  --help               this text\n"
    "exit status: 0 after the shutdown, 2 for a bad option, 3 when driver code trapped (the\n"
    "  report is on the screen and on standard error)\n";

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted = true; }

struct Options {
  std::map<char, std::string> drives;
  bool have_config = false;
  std::string config;
  std::vector<std::string> env;
  double time_limit = -1;
  double clock_speed = 1.0;
  bool verbose = true;
};

int bad(const std::string& why) {
  std::fprintf(stderr, "tavro boot: %s (try --help)\n", why.c_str());
  return 2;
}

bool positive_number(const std::string& s, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || *end || errno || !(v > 0) || v > 1e9) return false;
  *out = v;
  return true;
}

// Answers -1 when the options are good, else the exit status.
int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--no-verbose") {
      o->verbose = false;
      continue;
    }
    bool takes_value = a == "--drive" || a == "--config" || a == "--env" ||
                       a == "--time-limit" || a == "--clock-speed";
    if (!takes_value) return bad("unknown option '" + a + "'");
    if (i + 1 >= argc) return bad(a + " needs a value");
    std::string v = argv[++i];
    if (a == "--drive") {
      if (v.size() < 3 || v[1] != '=' || !std::isalpha(static_cast<unsigned char>(v[0])))
        return bad("--drive wants LETTER=DIR, not '" + v + "'");
      char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
      if (o->drives.count(letter)) return bad(std::string("drive ") + letter + ": given twice");
      o->drives[letter] = v.substr(2);
    } else if (a == "--config") {
      o->have_config = true;
      o->config = v;
    } else if (a == "--env") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return bad("--env wants NAME=VALUE, not '" + v + "'");
      o->env.push_back(v);
    } else if (a == "--time-limit") {
      if (!positive_number(v, &o->time_limit)) return bad("--time-limit wants seconds, not '" + v + "'");
    } else {
      if (!positive_number(v, &o->clock_speed)) return bad("--clock-speed wants a factor, not '" + v + "'");
    }
  }
  return -1;
}

// The DEVICE= lines without their /V and /VM words: a boot that shows only its errors.
std::string without_verbose(const std::string& config_sys) {
  std::istringstream in(config_sys);
  std::string out, line;
  while (std::getline(in, line)) {
    bool device = sim::Config::device_lines(line).size() == 1;
    std::istringstream words(line);
    std::string w, kept;
    if (device) {
      while (words >> w)
        if (w.rfind("/V", 0) != 0) kept += (kept.empty() ? "" : " ") + w;
      line = kept;
    }
    out += line + "\n";
  }
  return out;
}

// The host path of the driver's TAVRO32.LOG (LOGFILES, TMP or the driver's directory), or
// empty when it wrote none.
std::string log_file(sim::Os2& os2, const std::string& config_sys) {
  std::vector<std::string> dirs;
  for (const char* name : {"LOGFILES=", "TMP="})
    for (const std::string& e : os2.environment())
      if (e.rfind(name, 0) == 0) dirs.push_back(e.substr(std::strlen(name)));
  for (const std::string& line : sim::Config::device_lines(config_sys)) {
    std::string path = line.substr(0, line.find_first_of(" \t"));
    size_t cut = path.find_last_of('\\');
    if (cut != std::string::npos) dirs.push_back(path.substr(0, cut));
  }
  for (std::string d : dirs) {
    if (d.empty()) continue;
    if (d.back() != '\\') d += '\\';
    sim::ResolvedPath p;
    if (os2.drives().resolve(d + "TAVRO32.LOG", &p) == 0 && p.exists) return d + "TAVRO32.LOG (" + p.host + ")";
  }
  return "";
}

// Where the build put the sample installation (the driver image among it).
std::string sample_dir() {
#ifdef TAVRO_SAMPLE_DIR
  if (fs::exists(fs::path(TAVRO_SAMPLE_DIR) / "TAVRO32.SYS")) return TAVRO_SAMPLE_DIR;
#endif
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path p : {exe.parent_path() / "sample", exe.parent_path().parent_path() / "sample"})
    if (fs::exists(p / "TAVRO32.SYS")) return p.string();
  return "";
}

// The sample installation: the sample's files, with the image in C:\TAVRO.
bool fill_with_sample(const fs::path& drive, std::string* error) {
  std::string sample = sample_dir();
  if (sample.empty()) {
    *error = "the sample installation (with TAVRO32.SYS) was not found; build it first";
    return false;
  }
  std::error_code ec;
  fs::create_directories(drive / "TAVRO", ec);
  fs::copy(sample, drive, fs::copy_options::recursive | fs::copy_options::skip_existing, ec);
  if (!ec) fs::rename(drive / "TAVRO32.SYS", drive / "TAVRO" / "TAVRO32.SYS", ec);
  if (ec) {
    *error = "cannot fill " + drive.string() + ": " + ec.message();
    return false;
  }
  return true;
}

std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Prints the screen's new lines: the rows beyond those already printed, allowing for the
// screen having scrolled. The last row may still be written to; it waits unless `all`.
class ScreenPrinter {
 public:
  void update(const std::string& screen, bool all) {
    std::vector<std::string> rows = rows_of(screen);
    size_t complete = all ? rows.size() : (rows.empty() ? 0 : rows.size() - 1);
    // The smallest scroll that lines up what was printed with what is shown.
    size_t shift = printed_.size();
    for (size_t s = 0; s <= printed_.size(); s++) {
      bool match = true;
      for (size_t k = s; k < printed_.size() && match; k++)
        match = k - s < rows.size() && rows[k - s] == printed_[k];
      if (match) {
        shift = s;
        break;
      }
    }
    std::vector<std::string> kept(printed_.begin() + shift, printed_.end());
    for (size_t k = kept.size(); k < complete; k++) {
      std::printf("%s\n", rows[k].c_str());
      kept.push_back(rows[k]);
    }
    std::fflush(stdout);
    printed_ = kept;
  }

 private:
  std::vector<std::string> printed_;
};

}  // namespace

const char* command_name(uint8_t command) {
  switch (command) {
    case tavro::CMDInit: return "INIT";
    case tavro::CMDOUTPUT: return "WRITE";
    case tavro::CMDOpen: return "OPEN";
    case tavro::CMDClose: return "CLOSE";
    case tavro::CMDGenIOCTL: return "IOCTL";
    case tavro::CMDDeInstall: return "DEINSTALL";
    case tavro::CMDShutdown: return "SHUTDOWN";
    case tavro::CMDInitComplete: return "INIT COMPLETE";
    default: return "request";
  }
}

int main(int argc, char** argv) {
  Options o;
  if (int status = parse(argc, argv, &o); status >= 0) return status;

  // Drive C: a fresh temporary directory unless given; an empty or missing one gets the sample.
  bool temporary = !o.drives.count('C');
  std::error_code ec;
  if (temporary) {
    char tmpl[] = "/tmp/tavro-c-XXXXXX";
    if (!mkdtemp(tmpl)) return bad("cannot make a temporary drive C");
    o.drives['C'] = tmpl;
  }
  fs::path c = o.drives['C'];
  auto refuse = [&](const std::string& why) {
    if (temporary) sim::remove_drive_root(c.string());
    return bad(why);
  };
  if (!fs::exists(c, ec)) fs::create_directories(c, ec);
  if (!fs::is_directory(c, ec)) return refuse("drive C: " + c.string() + " is not a directory");
  for (auto& [letter, dir] : o.drives)
    if (!fs::is_directory(dir, ec)) return refuse(std::string("drive ") + letter + ": " + dir + " is not a directory");
  for (auto a = o.drives.begin(); a != o.drives.end(); ++a)
    for (auto b = std::next(a); b != o.drives.end(); ++b)
      if (sim::Drives::overlap(a->second, b->second))
        return refuse(std::string("drives ") + a->first + ": and " + b->first + ": overlap (" + a->second +
                      ", " + b->second + ")");
  if (fs::is_empty(c, ec)) {
    std::string error;
    if (!fill_with_sample(c, &error)) return refuse(error);
  }

  std::string config_sys = o.config;
  if (!o.have_config) {
    std::ifstream in(c / "CONFIG.SYS");
    std::stringstream text;
    text << in.rdbuf();
    config_sys = text.str();
  }

  if (!o.verbose) config_sys = without_verbose(config_sys);

  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  int status = 0;
  {
    sim::MachineConfig mc;
    mc.clock_factor = o.clock_speed;
    sim::Machine machine(mc);
    sim::Os2 os2(machine);
    for (auto& [letter, dir] : o.drives) os2.drives().map(letter, dir);
    os2.drives().set_default_drive('C');
    os2.set_environment(o.env);
    std::printf("OS/2 machine: %u MB memory, clock x%g, drive C: %s\n", mc.memory_mb,
                mc.clock_factor, c.string().c_str());
    std::fflush(stdout);

    // What OS/2 sends the driver, as each request completes (a nested request, such as the
    // helper-device OPEN that runs an initialisation phase, completes first).
    os2.devices().on_request = [](const sim::Device& d, uint8_t command, uint16_t status) {
      std::printf("OS/2: %.8s %s -> %04x\n", d.hdr()->name, command_name(command), status);
      std::fflush(stdout);
    };
    sim::Config config(os2, [](const std::string& line) {
      std::printf("CONFIG.SYS: %s\n", line.c_str());
      std::fflush(stdout);
    });
    config.start(config_sys);
    ScreenPrinter printer;
    // The programs' lines, each after the screen as it was when the line came.
    auto print_output = [&] {
      std::vector<std::string> lines = os2.take_program_lines();
      // The screen's last row too, when programs wrote: it came before their lines.
      printer.update(machine.screen().render(), !lines.empty());
      for (const std::string& line : lines) std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
    uint64_t limit_ms = o.time_limit > 0 ? static_cast<uint64_t>(o.time_limit * 1000) : 0;
    for (;;) {
      bool configured = config.wait(50);
      print_output();
      if (g_interrupted) break;
      if (limit_ms ? machine.clock().now_ms() >= limit_ms : configured) break;
    }
    config.shutdown();
    // A machine second for the programs the shutdown woke to write their last lines and end.
    for (uint64_t end = machine.clock().now_ms() + kShutdownGraceMs; machine.clock().now_ms() < end;) {
      os2.programs().sleep(10);
      print_output();
    }
    print_output();
    printer.update(machine.screen().render(), true);
    std::string log = log_file(os2, config_sys);
    if (!log.empty()) std::printf("OS/2 machine: the driver's log is %s\n", log.c_str());
    std::printf("OS/2 machine: shutdown complete\n");
    std::fflush(stdout);
  }
  if (temporary) sim::remove_drive_root(c.string());
  return status;
}
