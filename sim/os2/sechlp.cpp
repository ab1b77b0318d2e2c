/*
 * Carries a driver's file requests into the simulated file layer: sechlp_table hands out the entry
 * addresses, and the file entries turn their plain C arguments into calls on Files under
 * kSystemFiles. Those entries keep one order: MachineCode, the stack check in files_for, the trace
 * and a test's refusal in asked, and only then the argument checks. So a test also sees calls with
 * bad arguments, and the refusal it set wins over the other errors.
 */
#include "sim/os2/sechlp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/cpu/cpu.h"
#include "sim/drives/drivefs.h"
#include "sim/os2/os2api.h"

namespace sim {
namespace {

constexpr size_t kPathBuffer = 300;

// The helpers run on the calling thread's kernel stack, as OS/2's do.
Files* files_for(const char* what) {
  // A call off the thread's native stack ends the host process, naming the helper on stderr. Null
  // comes back only when no Os2 is current, and the file entries answer that with an error code.
  if (!on_native_stack()) {
    std::fprintf(stderr, "sim: %s called off the thread's own stack\n", what);
    std::abort();
  }
  Os2* sys = Os2::current();
  return sys ? &sys->files() : nullptr;
}

// Tests the full 32-bit word: 1 and 0xFFFF pass, 0 and 0x10000 do not.
bool valid_sfn(uint32_t sfn) { return sfn != 0 && sfn <= 0xFFFF; }

// The trace and the refusal a test set for this helper: the error to answer, or 0.
uint16_t asked(const HelperCall& call) {
  Os2* sys = Os2::current();
  if (!sys) return 0;
  // The trace runs before the refusal is looked up, so a refused call is still seen, and a refusal
  // set inside the trace already counts for this call.
  if (sys->on_helper_call) sys->on_helper_call(call);
  return sys->helper_refusals().check(call.helper);
}

template <typename F>
uint32_t addr(F* f) {
  // Needs 32-bit pointers: reinterpret_cast to a narrower integer does not compile.
  return reinterpret_cast<uint32_t>(f);
}

}  // namespace

SecHlpTable sechlp_table() {
  SecHlpTable t = {};
  t.major = kSecHlpVersionMajor;
  t.minor = kSecHlpVersionMinor;
  t.entry[0] = addr(sim_sechlp_read);
  t.entry[1] = addr(sim_sechlp_write);
  t.entry[2] = addr(sim_sechlp_open);
  t.entry[3] = addr(sim_sechlp_close);
  t.entry[4] = addr(sim_sechlp_qfilesize);
  t.entry[5] = addr(sim_sechlp_chgfileptr);
  // Entries 6 to 9 get a routine that answers an error, so a driver calling one of them does not
  // jump through a null address.
  for (int i = 6; i < 10; i++) t.entry[i] = addr(sim_sechlp_unsupported);
  return t;
}

}  // namespace sim

using sim::Files;
using sim::MachineCode;
namespace os2 = sim::os2;

extern "C" {

uint32_t sim_sechlp_read(uint32_t sfn, uint32_t* count, void* buf, uint32_t, uint32_t position) {
  MachineCode mc;
  Files* files = sim::files_for("SecHlpRead");
  // count may still be null here; the trace then shows 0 bytes, and the null itself is refused
  // further down.
  if (uint16_t rc = sim::asked({sim::kHelperRead, sfn, 0, 0, position, count ? *count : 0, {}})) {
    if (count) *count = 0;
    return rc;
  }
  if (!files || !sim::valid_sfn(sfn)) return os2::ERROR_INVALID_HANDLE;
  if (!count) return os2::ERROR_INVALID_PARAMETER;
  uint32_t done = 0;
  // The byte count goes through done, so that a failing read leaves *count at 0 whatever done
  // holds by then.
  uint16_t rc = files->read_at(Files::kSystemFiles, sfn, buf, *count, position, &done);
  *count = rc ? 0 : done;
  return rc;
}

uint32_t sim_sechlp_write(uint32_t sfn, uint32_t* count, const void* buf, uint32_t,
                          uint32_t position) {
  MachineCode mc;
  Files* files = sim::files_for("SecHlpWrite");
  if (uint16_t rc = sim::asked({sim::kHelperWrite, sfn, 0, 0, position, count ? *count : 0, {}})) {
    if (count) *count = 0;
    return rc;
  }
  if (!files || !sim::valid_sfn(sfn)) return os2::ERROR_INVALID_HANDLE;
  if (!count) return os2::ERROR_INVALID_PARAMETER;
  uint32_t done = 0;
  uint16_t rc = files->write_at(Files::kSystemFiles, sfn, buf, *count, position, &done);
  *count = rc ? 0 : done;
  // Reported only after the write has succeeded; a refused or failed write announces no change.
  if (!rc && sim::Os2::current()) sim::Os2::current()->drive_changed();
  return rc;
}

uint32_t sim_sechlp_open(const char* path, uint32_t* sfn, uint32_t flags, uint32_t mode) {
  MachineCode mc;
  Files* files = sim::files_for("SecHlpOpen");
  // strnlen bounds the copy for the trace: a path with no terminator in its first 300 bytes is
  // shown as those 300 bytes.
  if (uint16_t rc = sim::asked({sim::kHelperOpen, 0, flags, mode, 0, 0,
                                path ? std::string(path, strnlen(path, sim::kPathBuffer)) : std::string()}))
    return rc;
  if (!files) return os2::ERROR_FILE_NOT_FOUND;
  if (!path || !sfn) return os2::ERROR_INVALID_PARAMETER;
  // Has to come before the std::string below, which reads on until it finds a terminator. 299
  // characters pass, 300 do not.
  if (strnlen(path, sim::kPathBuffer) >= sim::kPathBuffer) return os2::ERROR_FILENAME_EXCED_RANGE;
  // Only drive objects: devices are no files of the system's.
  std::string name(path);
  if (name.size() < 2 || name[1] != ':') return os2::ERROR_PATH_NOT_FOUND;
  uint32_t h = 0, action = 0;
  uint16_t rc = files->open(Files::kSystemFiles, name, &h, &action, 0, 0, flags, mode);
  // A failed open leaves the caller's *sfn untouched.
  if (rc) return rc;
  *sfn = h;
  // The flags asked for decide here, not the action that open reported.
  if ((flags & 0x12) && sim::Os2::current()) sim::Os2::current()->drive_changed();
  return os2::NO_ERROR;
}

uint32_t sim_sechlp_close(uint32_t sfn) {
  MachineCode mc;
  Files* files = sim::files_for("SecHlpClose");
  if (uint16_t rc = sim::asked({sim::kHelperClose, sfn, 0, 0, 0, 0, {}})) return rc;
  if (!files || !sim::valid_sfn(sfn)) return os2::ERROR_INVALID_HANDLE;
  return files->close(Files::kSystemFiles, sfn);
}

uint32_t sim_sechlp_qfilesize(uint32_t sfn, uint32_t* size) {
  MachineCode mc;
  Files* files = sim::files_for("SecHlpQFileSize");
  if (uint16_t rc = sim::asked({sim::kHelperQFileSize, sfn, 0, 0, 0, 0, {}})) return rc;
  if (!files || !sim::valid_sfn(sfn)) return os2::ERROR_INVALID_HANDLE;
  if (!size) return os2::ERROR_INVALID_PARAMETER;
  return files->size(Files::kSystemFiles, sfn, size);
}

uint32_t sim_sechlp_chgfileptr(uint32_t sfn, int32_t distance, uint32_t method, uint32_t* position) {
  MachineCode mc;
  Files* files = sim::files_for("SecHlpChgFilePtr");
  if (uint16_t rc = sim::asked({sim::kHelperChgFilePtr, sfn, 0, 0, 0, 0, {}})) return rc;
  if (!files || !sim::valid_sfn(sfn)) return os2::ERROR_INVALID_HANDLE;
  return files->seek(Files::kSystemFiles, sfn, distance, method, position);
}

// files_for is called for its stack check alone. These calls do not go through asked, so they are
// neither traced nor refused by a test.
uint32_t sim_sechlp_unsupported(uint32_t) {
  MachineCode mc;
  sim::files_for("a security helper");
  return os2::ERROR_INVALID_FUNCTION;
}

}  // extern "C"
