// Kernel-wide helpers: printk, the print family, consistency checks.
#pragma once
#include "linux/types.h"

namespace tavro {

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char* fmt, va_list args);
// 1 when the caller may print, 0 when its message should be suppressed.
int printk_ratelimit(void);
int __printk_ratelimit(int ratelimit_jiffies, int ratelimit_burst);

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The characters stored, without the terminator: 0 when size is 0 (nothing is written).
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The scanner stores a "%s" without a width up to the next white space, however long: every
// scan format inside the driver gives "%s" a width one below its buffer (the suite checks).
int vsscanf(const char* buf, const char* fmt, va_list args);
int sscanf(const char* buf, const char* fmt, ...);

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
long long simple_strtoll(const char* cp, char** endp, unsigned int base);

// Numbers of option values (ll_cmdline). get_option reads one integer at *str (base as
// simple_strtol's base 0): 0 when none is there (*str unmoved), 1 for a number at the end
// (*str behind it), 2 for a number followed by a comma (*str behind the comma).
int get_option(char** str, int* pint);
// Up to nints - 1 numbers of a comma-separated list into ints[1] onwards, their count into
// ints[0]; the position where parsing stopped.
char* get_options(const char* str, int nints, int* ints);
// A size with an optional K, M or G (either case); *retptr behind the suffix or the number.
unsigned long long memparse(char* ptr, char** retptr);

void dump_stack(void);

// Ends the kernel's work: reports, marks the system state, lets OS/2's start-up go on, and
// parks the caller for good while OS/2 and the other tasks go on.
[[noreturn]] void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Settings of the sysctl tables that nothing reads: seconds before a panic reboots (100), and
// whether an oops panics (0).
extern int panic_timeout;
extern int panic_on_oops;
// Around an oops report: 1 lets printk through held console locks, 0 ends that.
void bust_spinlocks(int yes);

// A failed consistency check: prints "kernel BUG at <module>:<line>!" and the caller
// abandons the operation. The module is the source module's name ("ol_string").
void qv_report_bug(const char* module, int line);
// A warning check: prints "Badness in %s at %s:%d\n" and a stack dump; the caller goes on.
void qv_report_badness(const char* function, const char* module, int line);

#define QV_BUG(module, line) ::tavro::qv_report_bug(module, line)
#define QV_WARN(function, module, line) ::tavro::qv_report_badness(function, module, line)

template <typename T>
constexpr T min_t(T a, T b) { return a < b ? a : b; }
template <typename T>
constexpr T max_t(T a, T b) { return a > b ? a : b; }

}  // namespace tavro

namespace tavro {
// The text printk has kept so far, and its reset (for tests and the boot report).
const char* qv_printk_text();
void qv_printk_clear();
}  // namespace tavro
