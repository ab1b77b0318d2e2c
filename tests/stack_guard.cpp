// Every test program carries this guard: the C library never runs on a driver stack. Driver
// stacks are 8 KB with thread_info at their base, and a deep C-library call (an allocation, a
// formatted print, a failing gtest check that builds its message) can run past one into
// thread_info or the next stack: a fault that shows only now and then. So the allocator, the
// printf family and gtest's assertion helpers look at the stack they are called on, and a call
// from a driver stack stops the test with a report of what to change.
//
// Driver stacks (the harness's flat stacks, tasks' stacks) come out of the driver's memory, at
// or above kSystemBase and below kStackBase. The native stacks of ring-0 threads lie above that
// (kStackBase up to kStackLimit) and the test's own threads elsewhere: the machine's code, which
// every call from the driver into the machine reaches back on the native stack, is host code
// and is free to allocate.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/cpu/flat_stack.h"
#include "sim/memory/address_space.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

// The running test's name, kept where the report can read it without the framework's lock
// (a failing check holds it while it allocates). The child process of a death test hears of
// no test starting: its filter names the one it runs.
char g_test[256] = "";

class TestNames : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& t) override {
    std::snprintf(g_test, sizeof g_test, "%s.%s", t.test_suite_name(), t.name());
  }
  void OnTestEnd(const testing::TestInfo&) override { std::strcpy(g_test, "(between tests)"); }
};

const char* test_name() {
  if (g_test[0]) return g_test;
  if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return GTEST_FLAG_GET(filter).c_str();
  return "(before the tests)";
}

const bool g_listening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new TestNames);
  return true;
}();

struct Violation {
  const char* call;
  uintptr_t fp;  // the frame of the guarded call, on the driver stack
};

// The report runs on a stack of its own: the driver stack may have little room left.
alignas(16) char g_report_stack[64 * 1024];
char g_report[4096];
int g_used = 0;

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(g_report + g_used, sizeof g_report - g_used, fmt, ap);
  va_end(ap);
  if (n > 0) g_used = std::min<int>(g_used + n, sizeof g_report - 1);
}

// The return addresses of the frames on the driver stack (driver and test code keep frame
// pointers), as addr2line takes them: absolute in the test program, which is linked at a fixed
// address; from its base in a shared library.
void say_callers(uintptr_t fp) {
  uintptr_t top = (fp & ~uintptr_t(sim::kFlatStackSize - 1)) + sim::kFlatStackSize;
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&say_callers), &self);
  for (int i = 0; i < 16 && fp + 8 <= top && fp % 4 == 0; ++i) {
    auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    uintptr_t ret = frame[1];
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(ret), &info) && info.dli_fname) {
      bool program = info.dli_fbase == self.dli_fbase;
      const char* name = std::strrchr(info.dli_fname, '/');
      name = program ? "the test program" : name ? name + 1 : info.dli_fname;
      uintptr_t at = program ? ret : ret - reinterpret_cast<uintptr_t>(info.dli_fbase);
      say("    0x%08lx  %s%s%s\n", static_cast<unsigned long>(at), name, info.dli_sname ? ": " : "",
          info.dli_sname ? info.dli_sname : "");
    } else {
      say("    0x%08lx\n", static_cast<unsigned long>(ret));
    }
    if (frame[0] <= fp) break;
    fp = frame[0];
  }
}

void report(void* arg) {
  // Nothing may park this thread or run a handler on it before the report is out.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  const Violation& v = *static_cast<const Violation*>(arg);
  uintptr_t block = v.fp & ~uintptr_t(sim::kFlatStackSize - 1);
  say("\nstack guard: %s called on a driver stack (the 8 KB stack at 0x%08lx, at 0x%08lx) in "
      "test %s\n",
      v.call, static_cast<unsigned long>(block), static_cast<unsigned long>(v.fp), test_name());
  say("  The C library and gtest must not run on a driver stack (a body run by on_flat or\n"
      "  on_flat_stack, a Linux task's body, a kernel thread): they can overrun its 8 KB into\n"
      "  thread_info. Build the body's inputs before it runs, have it record what it finds in\n"
      "  plain variables, arrays or fixed buffers captured by reference, and check those with\n"
      "  gtest after the body returns, on the test's own thread.\n");
  char program[512];
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  program[n > 0 ? n : 0] = 0;
  say("  Callers on that stack (addr2line -f -C -i -e %s ADDRESS):\n", program);
  say_callers(v.fp);
  (void)!write(2, g_report, g_used);
  std::abort();
}

std::atomic<bool> g_reported{false};

[[gnu::noinline, gnu::cold]] void violation(const char* call, uintptr_t fp) {
  // One report: a second call from another driver stack waits for the abort.
  if (g_reported.exchange(true))
    for (;;) pause();
  Violation v{call, fp};
  sim::run_on_stack(reinterpret_cast<uint32_t>(g_report_stack + sizeof g_report_stack), report, &v);
}

// Each guarded call passes its own frame.
inline void guard(const char* call, void* frame) {
  auto fp = reinterpret_cast<uintptr_t>(frame);
  if (fp >= sim::kSystemBase && fp < sim::kStackBase) [[unlikely]]
    violation(call, fp);
}

}  // namespace

// The allocator, interposed for the whole program: the C++ runtime's operator new, the
// containers, std::function and gtest all come here.
extern "C" {
void* malloc(size_t n) {
  guard("malloc", __builtin_frame_address(0));
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  guard("calloc", __builtin_frame_address(0));
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  guard("realloc", __builtin_frame_address(0));
  return __libc_realloc(p, n);
}
void free(void* p) {
  guard("free", __builtin_frame_address(0));
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  guard("memalign", __builtin_frame_address(0));
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  guard("aligned_alloc", __builtin_frame_address(0));
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  guard("posix_memalign", __builtin_frame_address(0));
  if (align == 0 || align % sizeof(void*) || (align & (align - 1))) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

// The printf family and gtest's comparisons, through the linker's --wrap (tests/CMakeLists.txt):
// the calls the test program's own code makes. A comparison that holds allocates nothing, so
// the allocator alone would let an EXPECT_EQ on a driver stack pass until the day it fails.
extern "C" {
int __real_vprintf(const char*, va_list);
int __real_vfprintf(FILE*, const char*, va_list);
int __real_vsprintf(char*, const char*, va_list);
int __real_vsnprintf(char*, size_t, const char*, va_list);
int __real_puts(const char*);
int __real_fputs(const char*, FILE*);
int __real_putchar(int);
int __real_fputc(int, FILE*);
size_t __real_fwrite(const void*, size_t, size_t, FILE*);
testing::AssertionResult __real__ZN7testing16AssertionSuccessEv();

int __wrap_printf(const char* f, ...) {
  guard("printf", __builtin_frame_address(0));
  va_list ap;
  va_start(ap, f);
  int n = __real_vprintf(f, ap);
  va_end(ap);
  return n;
}
int __wrap_fprintf(FILE* out, const char* f, ...) {
  guard("fprintf", __builtin_frame_address(0));
  va_list ap;
  va_start(ap, f);
  int n = __real_vfprintf(out, f, ap);
  va_end(ap);
  return n;
}
int __wrap_sprintf(char* s, const char* f, ...) {
  guard("sprintf", __builtin_frame_address(0));
  va_list ap;
  va_start(ap, f);
  int n = __real_vsprintf(s, f, ap);
  va_end(ap);
  return n;
}
int __wrap_snprintf(char* s, size_t size, const char* f, ...) {
  guard("snprintf", __builtin_frame_address(0));
  va_list ap;
  va_start(ap, f);
  int n = __real_vsnprintf(s, size, f, ap);
  va_end(ap);
  return n;
}
int __wrap_vprintf(const char* f, va_list ap) {
  guard("vprintf", __builtin_frame_address(0));
  return __real_vprintf(f, ap);
}
int __wrap_vfprintf(FILE* out, const char* f, va_list ap) {
  guard("vfprintf", __builtin_frame_address(0));
  return __real_vfprintf(out, f, ap);
}
int __wrap_vsprintf(char* s, const char* f, va_list ap) {
  guard("vsprintf", __builtin_frame_address(0));
  return __real_vsprintf(s, f, ap);
}
int __wrap_vsnprintf(char* s, size_t size, const char* f, va_list ap) {
  guard("vsnprintf", __builtin_frame_address(0));
  return __real_vsnprintf(s, size, f, ap);
}
int __wrap_puts(const char* s) {
  guard("puts", __builtin_frame_address(0));
  return __real_puts(s);
}
int __wrap_fputs(const char* s, FILE* out) {
  guard("fputs", __builtin_frame_address(0));
  return __real_fputs(s, out);
}
int __wrap_putchar(int c) {
  guard("putchar", __builtin_frame_address(0));
  return __real_putchar(c);
}
int __wrap_fputc(int c, FILE* out) {
  guard("fputc", __builtin_frame_address(0));
  return __real_fputc(c, out);
}
size_t __wrap_fwrite(const void* p, size_t size, size_t n, FILE* out) {
  guard("fwrite", __builtin_frame_address(0));
  return __real_fwrite(p, size, n, out);
}
// What every EXPECT_EQ, EXPECT_NE, EXPECT_LT and the like answers when it holds, and the
// string comparisons behind EXPECT_STREQ and its kin.
const char kCheck[] = "a gtest check (EXPECT_*, ASSERT_*)";
testing::AssertionResult __wrap__ZN7testing16AssertionSuccessEv() {
  guard(kCheck, __builtin_frame_address(0));
  return __real__ZN7testing16AssertionSuccessEv();
}
// The wrapped names are the comparisons' mangled ones, which only the preprocessor can paste.
#define TAVRO_GUARDED_STRING_CHECK(symbol)                                                      \
  testing::AssertionResult __real_##symbol(const char*, const char*, const char*, const char*); \
  testing::AssertionResult __wrap_##symbol(const char* a, const char* b, const char* x,         \
                                           const char* y) {                                     \
    guard(kCheck, __builtin_frame_address(0));                                                  \
    return __real_##symbol(a, b, x, y);                                                         \
  }
TAVRO_GUARDED_STRING_CHECK(_ZN7testing8internal14CmpHelperSTREQEPKcS2_S2_S2_)
TAVRO_GUARDED_STRING_CHECK(_ZN7testing8internal14CmpHelperSTRNEEPKcS2_S2_S2_)
TAVRO_GUARDED_STRING_CHECK(_ZN7testing8internal18CmpHelperSTRCASEEQEPKcS2_S2_S2_)
TAVRO_GUARDED_STRING_CHECK(_ZN7testing8internal18CmpHelperSTRCASENEEPKcS2_S2_S2_)
#undef TAVRO_GUARDED_STRING_CHECK
}
