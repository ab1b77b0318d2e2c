// The machine's driver loader, as OS/2 processes CONFIG.SYS: every DEVICE= line names a
// driver image on a drive (its path first, then its options). The loader maps the image,
// gives its 16-bit objects a code and a data selector, completes the header chain's next
// pointers with the data selector, and sends INIT to each header in chain order from the
// "config" thread, a ring-0 thread that holds the processor throughout, as OS/2's INIT-time
// caller. A header whose INIT succeeds becomes a device programs can open. After the last
// line every device that asks for it (capability 0x10) gets INIT COMPLETE; at shutdown every
// device with capability 0x01 gets SHUTDOWN function 0 and then function 1.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/os2/devices.h"
#include "sim/os2/loader.h"

namespace sim {

class Os2;

class Config {
 public:
  using Report = std::function<void(const std::string&)>;

  // report (may be empty) receives a line per driver loaded and per problem of a line.
  explicit Config(Os2& os2, Report report = {});
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The text after "DEVICE=" of every DEVICE= line, in order ("DEVICE" in any case, blanks
  // around '=' allowed, REM lines skipped).
  static std::vector<std::string> device_lines(const std::string& config_sys);

  // Starts the configuration on the config thread and returns; wait() follows it.
  void start(const std::string& config_sys);
  // Waits up to timeout_ms of host time (-1: for ever) until every driver was initialised
  // and INIT COMPLETE sent; false when it has not happened by then.
  bool wait(int64_t timeout_ms);
  // SHUTDOWN 0 then 1 to every device with capability 0x01, from a ring-0 thread.
  void shutdown();

  // The loader's steps, for a caller already on a ring-0 thread holding the processor.
  // Loads one DEVICE= line's driver and INITs its headers; false (and a report) on failure.
  bool load_driver(const std::string& device_text);
  // INIT of a chain in memory, header by header; registers the headers that succeed and
  // applies the largest FinalCS/FinalDS they answer to the chain's selectors.
  void init_chain(const std::vector<Device>& chain, const std::string& device_text);
  void send_init_complete();
  void send_shutdown();

  // Runs body on a new ring-0 thread (holding the processor) and waits until it ends or the
  // machine stops.
  static void on_ring0_thread(const std::function<void()>& body);

 private:
  void report(const std::string& line);
  void keep_previous_logs(const std::string& config_sys);

  Os2& os2_;
  Report report_;
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool started_ = false;
  std::string text_;
};

}  // namespace sim
