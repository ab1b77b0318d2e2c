// printk: formats a message and hands it to the host layer's log (and, during the boot, the
// boot screen). There is no ring buffer behind it. Interrupt code may not block and the log
// writer may, so interrupt-time text waits in irq_printk_buf for the next task that prints.
#include "asm/thread_info.h"
#include "linux/console.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "linux/wait.h"
#include "os2/devhlp.h"
#include "os2/qvcurrent.h"
#include "os2/qvlog.h"
#include "os2/qvvars.h"

namespace tavro {

int console_printk[4] = {7, 4, 1, 7};
EXPORT_SYMBOL(console_printk);
int oops_in_progress;
console* console_drivers;
int printk_ratelimit_jiffies = 1550;  // 5 s at HZ 310
int printk_ratelimit_burst = 10;

// The syslog ring buffer's state. printk never fills it; the console code reads it.
constexpr u32 LOG_BUF_LEN = 32768;
char __log_buf[LOG_BUF_LEN];
char* log_buf = __log_buf;
int log_buf_len = LOG_BUF_LEN;
unsigned long log_start, con_start, log_end, logged_chars;
wait_queue_head_t log_wait = {SPIN_LOCK_UNLOCKED, {&log_wait.task_list, &log_wait.task_list}};

struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
int preferred_console = -1;
semaphore console_sem = {ATOMIC_INIT(1), 0, {SPIN_LOCK_UNLOCKED, {&console_sem.wait.task_list, &console_sem.wait.task_list}}};
int console_locked, console_may_schedule;

namespace {

constexpr u32 kBufSize = 1024;
constexpr u32 kIrqWaitingMax = 1022;
constexpr u32 kPollMs = 10;

char printk_buf[kBufSize];
char irq_tmp_buf[kBufSize];
char irq_printk_buf[kBufSize];
spinlock_t logbuf_lock = SPIN_LOCK_UNLOCKED;
// The OS/2 thread whose text is in printk_buf: its own log writer may print again.
u32 printk_owner;

// The test-visible copy of the text passed on: the last 16 KB, in order.
constexpr u32 kCopySize = 16384;
char passed_on[kCopySize + 1];
u32 passed_on_len;

// A driver library linked into a host program without a machine has nothing bound to its
// imports: no interrupt flag, no threads, no log. Its text is only kept.
bool host_bound() { return qvimp_cpu_cli.address != 0; }

u32 logbuf_lock_irqsave() {
  u32 flags = 0;
  if (host_bound()) spin_lock_irqsave(&logbuf_lock, flags);
  return flags;
}

void logbuf_unlock_irqrestore(u32 flags) {
  if (host_bound()) spin_unlock_irqrestore(&logbuf_lock, flags);
}

u32 caller_identity() {
  if (!host_bound()) return 0;
  return (u32)qv_caller_pid() << 16 | qv_caller_tid();
}

void keep_copy(const char* text) {
  u32 len = strnlen(text, kBufSize);
  if (passed_on_len + len > kCopySize) {
    u32 drop = passed_on_len + len - kCopySize;
    if (drop > passed_on_len) drop = passed_on_len;
    memmove(passed_on, passed_on + drop, passed_on_len - drop);
    passed_on_len -= drop;
  }
  memcpy(passed_on + passed_on_len, text, len);
  passed_on_len += len;
  passed_on[passed_on_len] = 0;
}

void write_out(const char* text) {
  if (!text[0]) return;
  keep_copy(text);
  if (!host_bound()) return;
  if (P_INIT_COUNT && *P_INIT_COUNT == 0xFF) QV_Verbose(text);
  QV_write_log(text);
}

// Interrupt time, and a task's own text printed while its earlier text is still going out:
// neither may wait for printk_buf, so the text joins the waiting buffer.
void defer(const char* fmt, va_list args) {
  u32 flags = logbuf_lock_irqsave();
  u32 len = (u32)vscnprintf(irq_tmp_buf, sizeof irq_tmp_buf, fmt, args);
  u32 waiting = strnlen(irq_printk_buf, sizeof irq_printk_buf);
  if (waiting + len <= kIrqWaitingMax) memcpy(irq_printk_buf + waiting, irq_tmp_buf, len + 1);
  logbuf_unlock_irqrestore(flags);
}

}  // namespace

int vprintk(const char* fmt, va_list args) {
  u32 me = caller_identity();
  if (qv_in_ISR || (printk_buf[0] && printk_owner == me)) {
    defer(fmt, args);
    return 0;
  }
  // Nobody posts this event: a task that finds another's text in the buffer polls.
  while (printk_buf[0]) DevHlp_ProcBlockWait(reinterpret_cast<u32>(printk_buf), kPollMs, 0);

  while (irq_printk_buf[0]) {
    u32 flags = logbuf_lock_irqsave();
    memcpy(printk_buf, irq_printk_buf, sizeof printk_buf);
    printk_buf[sizeof printk_buf - 1] = 0;
    irq_printk_buf[0] = 0;
    printk_owner = me;
    logbuf_unlock_irqrestore(flags);
    write_out(printk_buf);
  }

  u32 flags = logbuf_lock_irqsave();
  vscnprintf(printk_buf, sizeof printk_buf, fmt, args);
  printk_owner = me;
  logbuf_unlock_irqrestore(flags);
  write_out(printk_buf);
  printk_buf[0] = 0;
  return 0;
}

int printk(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vprintk(fmt, args);
  va_end(args);
  return 0;
}

void console_print(const char* text) { printk("<0>%s", text); }
EXPORT_SYMBOL(console_print);

// ---- rate limit ----

namespace {
spinlock_t ratelimit_lock = SPIN_LOCK_UNLOCKED;
unsigned long ratelimit_toks = 1550 * 10;
unsigned long ratelimit_last;
int ratelimit_missed;
}  // namespace

int __printk_ratelimit(int ratelimit_jiffies, int ratelimit_burst) {
  u32 flags = 0;
  if (host_bound()) spin_lock_irqsave(&ratelimit_lock, flags);
  unsigned long now = jiffies;
  ratelimit_toks += now - ratelimit_last;
  ratelimit_last = now;
  unsigned long cap = (unsigned long)ratelimit_jiffies * (unsigned long)ratelimit_burst;
  if (ratelimit_toks > cap) ratelimit_toks = cap;
  if (ratelimit_toks >= (unsigned long)ratelimit_jiffies) {
    int missed = ratelimit_missed;
    ratelimit_missed = 0;
    ratelimit_toks -= (unsigned long)ratelimit_jiffies;
    if (host_bound()) spin_unlock_irqrestore(&ratelimit_lock, flags);
    if (missed) printk(KERN_WARNING "printk: %d messages suppressed.\n", missed);
    return 1;
  }
  ratelimit_missed++;
  if (host_bound()) spin_unlock_irqrestore(&ratelimit_lock, flags);
  return 0;
}
EXPORT_SYMBOL(__printk_ratelimit);

int printk_ratelimit(void) { return __printk_ratelimit(printk_ratelimit_jiffies, printk_ratelimit_burst); }
EXPORT_SYMBOL(printk_ratelimit);

// ---- console registry ----

namespace {

constexpr u32 kTifNeedResched = 3;
constexpr s32 kIrqBits = 0x0FFF00;  // softirq and hardirq counts of preempt_count

void add_console(console* c) {
  if ((c->flags & CON_CONSDEV) || !console_drivers) {
    c->next = console_drivers;
    console_drivers = c;
  } else {
    c->next = console_drivers->next;
    console_drivers->next = c;
  }
}

}  // namespace

void register_console(console* c) {
  if (preferred_console < 0) {
    if (c->index < 0) c->index = 0;
    if (!c->setup || c->setup(c, nullptr) == 0) {
      c->flags |= CON_ENABLED | CON_CONSDEV;
      preferred_console = 0;
    }
  }
  for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
    struct console_cmdline& row = console_cmdline[i];
    if (strncmp(row.name, c->name, sizeof row.name) != 0) continue;
    if (c->index >= 0 && c->index != row.index) continue;
    if (c->index < 0) c->index = (s16)row.index;
    if (c->setup && c->setup(c, row.options) != 0) break;
    c->flags |= CON_ENABLED;
    c->index = (s16)row.index;
    if (i == preferred_console) c->flags |= CON_CONSDEV;
    break;
  }
  if (!(c->flags & CON_ENABLED)) return;

  acquire_console_sem();
  add_console(c);
  if (c->flags & CON_PRINTBUFFER) {
    u32 flags = logbuf_lock_irqsave();
    con_start = log_start;
    logbuf_unlock_irqrestore(flags);
  }
  release_console_sem();
}
EXPORT_SYMBOL(register_console);

int unregister_console(console* c) {
  int res = 1;
  acquire_console_sem();
  if (console_drivers == c) {
    console_drivers = c->next;
    res = 0;
  } else {
    for (console* p = console_drivers; p; p = p->next) {
      if (p->next == c) {
        p->next = c->next;
        res = 0;
        break;
      }
    }
  }
  if (!console_drivers) preferred_console = -1;
  release_console_sem();
  return res;
}
EXPORT_SYMBOL(unregister_console);

void acquire_console_sem(void) {
  if (current_thread_info()->preempt_count & kIrqBits) {
    QV_BUG("printk", __LINE__);
    return;
  }
  down(&console_sem);
  console_locked = 1;
  console_may_schedule = 1;
}
EXPORT_SYMBOL(acquire_console_sem);

void release_console_sem(void) {
  // The ring buffer stays empty, so there is never a range between con_start and log_end
  // to hand to the consoles.
  u32 flags = logbuf_lock_irqsave();
  bool wake = con_start != log_end;
  con_start = log_end;
  logbuf_unlock_irqrestore(flags);
  console_locked = 0;
  console_may_schedule = 0;
  up(&console_sem);
  if (wake && !oops_in_progress) wake_up_all(&log_wait);
}
EXPORT_SYMBOL(release_console_sem);

int is_console_locked(void) { return console_locked; }
EXPORT_SYMBOL(is_console_locked);

void console_conditional_schedule(void) {
  if (console_may_schedule && (current_thread_info()->flags & (1u << kTifNeedResched))) schedule();
}
EXPORT_SYMBOL(console_conditional_schedule);

void console_unblank(void) {
  if (down_trylock(&console_sem) != 0) return;
  console_locked = 1;
  console_may_schedule = 0;
  for (console* c = console_drivers; c; c = c->next)
    if ((c->flags & CON_ENABLED) && c->unblank) c->unblank();
  console_locked = 0;
  up(&console_sem);
}
EXPORT_SYMBOL(console_unblank);

const char* qv_printk_text() { return passed_on; }

void qv_printk_clear() {
  passed_on_len = 0;
  passed_on[0] = 0;
}

}  // namespace tavro
