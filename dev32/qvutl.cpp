// The utility device's IOCTLs: the system-call door (category 0xA1) and the init program's
// functions (category 0xA0).
//
// A request can sleep long: parameter packets are read once and stored into only where they
// are still the caller's (dev32/qvpacket.h).
#include "asm/errno.h"
#include "dev32/qvpacket.h"
#include "asm/uaccess.h"
#include "linux/kernel.h"
#include "linux/sched.h"
#include "linux/signal.h"
#include "linux/string.h"
#include "linux/swap.h"
#include "linux/time.h"
#include "linux/syscalls.h"
#include "linux/wait.h"
#include "os2/devhlp.h"
#include "os2/qv_host_services.h"
#include "os2/qvcurrent.h"
#include "os2/qvdevlist.h"
#include "os2/qvinit.h"
#include "os2/qvioctl.h"
#include "os2/qvmemobj.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"
#include "os2/qvzavfs.h"

namespace tavro {

namespace {

constexpr u32 kShrinkPages = 10000;
constexpr u32 kShutdownPollMs = 10;
constexpr u32 kMaxArgs = 5;
constexpr long kTooManyArgs = -2;
// Numbers whose calls would start a child on this request's stack, which holds none of the
// caller's frames for the child to return through.
constexpr u32 kForkRows[] = {2, 120, 190};

// Taken by the first initialisation-finished call; every later one answers at once.
u32 init_finished_entered;

bool fork_row(u32 nr) {
  for (u32 row : kForkRows)
    if (nr == row) return true;
  return false;
}

// The call as the caller's task, which reaches only its own half of memory meanwhile. A
// signal pending before it is acted on first; a fatal one answers -EINTR and makes no call.
long call_gate(const _QVIOCPA_SYS_CALL& c) {
  thread_info* ti = current_thread_info();
  u32 limit = ti->addr_limit;
  ti->addr_limit = USER_DS;
  if (!test_ti_thread_flag(ti, QV_TIF_PROGRAM)) set_ti_thread_flag(ti, QV_TIF_PROGRAM);
  if (test_ti_thread_flag(ti, TIF_SIGPENDING) && QV_do_signal()) {
    ti->addr_limit = limit;
    return -EINTR;
  }
  long result;
  switch (c.argc) {
    case 0: result = QV_SYSCALL0(c.syscallnum); break;
    case 1: result = QV_SYSCALL1(c.syscallnum, c.arg1); break;
    case 2: result = QV_SYSCALL2(c.syscallnum, c.arg1, c.arg2); break;
    case 3: result = QV_SYSCALL3(c.syscallnum, c.arg1, c.arg2, c.arg3); break;
    case 4: result = QV_SYSCALL4(c.syscallnum, c.arg1, c.arg2, c.arg3, c.arg4); break;
    default: result = QV_SYSCALL5(c.syscallnum, c.arg1, c.arg2, c.arg3, c.arg4, c.arg5); break;
  }
  ti->addr_limit = limit;
  return result;
}

// The packet keeps bit 0 of retflags while the call runs; it stays set when more than five
// arguments are asked, as nothing was called.
long QV_utl_syscall(const qv_packet& p, _QVIOCPA_SYS_CALL* c) {
  c->retflags |= QV_SYSCALL_RUNNING;
  qv_packet_store_part(p, *c, QV_MEMBER(_QVIOCPA_SYS_CALL, retflags));
  if (c->argc > kMaxArgs) return kTooManyArgs;
  long result;
  // A task that is only allocated (no init task to fork it from yet) cannot run Linux code.
  if (!QV_current_is_set_up() || fork_row(c->syscallnum))
    result = -ENOSYS;
  else
    result = call_gate(*c);
  c->retflags &= ~QV_SYSCALL_RUNNING;
  return result;
}

// A captured program whose task a fatal signal ended: once its call has answered, the task
// ends as its exit through the door ends it, with the signal as its status, and the program
// goes on.
void end_killed_program() {
  thread_info* ti = current_thread_info();
  if (!test_and_clear_ti_thread_flag(ti, QV_TIF_KILLED)) return;
  task_struct* me = current;
  QV_exit_door_caller(me->signal ? me->signal->group_exit_code : SIGKILL);
}

u32 ioctl_sys(const QV_RP* rp) {
  if (rp->IOCtl.Function != QV_SYS_CALL) return STDON;
  qv_packet p;
  _QVIOCPA_SYS_CALL c;
  if (!qv_parm_fetch(rp, &p, &c, sizeof c)) return QV_RPERR_PARAMETER;
  c.result = (s32)QV_utl_syscall(p, &c);
  c.sysstate = qv_sysstate;
  // result, sysstate and retflags in one store.
  qv_packet_store_part(p, c, 0, __builtin_offsetof(_QVIOCPA_SYS_CALL, syscallnum));
  end_killed_program();
  return STDON;
}

bool shutdown_ended() { return zav_shutdown_level > 1; }

// Parks the caller until OS/2's shutdown has ended.
void wait_for_shutdown() {
  if (!QV_current_is_set_up()) {
    // No Linux task to sleep as: look at the level every 10 ms.
    while (!shutdown_ended())
      DevHlp_ProcBlockWait(reinterpret_cast<u32>(&qv_shutdown_wq), kShutdownPollMs, 1);
    return;
  }
  // Joined before the level is read, so that a SHUTDOWN between the two still wakes it.
  wait_queue_t wait;
  init_waitqueue_entry(&wait, current);
  prepare_to_wait(&qv_shutdown_wq, &wait, TASK_INTERRUPTIBLE);
  if (zav_shutdown_level == 0) schedule();
  finish_wait(&qv_shutdown_wq, &wait);
  while (!shutdown_ended()) schedule();
}

void shrink_memory() {
  while (shrink_all_memory(kShrinkPages) != 0) {
  }
}

bool startup_let_go() { return !P_INIT_COUNT || *P_INIT_COUNT == 0; }

s32 init_finished(u32 flags) {
  if (startup_let_go() || __atomic_exchange_n(&init_finished_entered, 1u, __ATOMIC_SEQ_CST))
    return QV_INIT_FINISHED_AGAIN;
  if (flags & QV_INIT_FINISHED_SIZES) QV_print_memstat(1);
  shrink_memory();
  if (flags & QV_INIT_FINISHED_SYNC) sys_sync();
  if (flags & QV_INIT_FINISHED_WAIT_STABLE) QV_wait_for_stable_memstat(0x1F);
  shrink_memory();
  if (flags & QV_INIT_FINISHED_MEMSTAT) QV_print_memstat(0);
  QV_set_continue_startup();
  QV_set_sysstate(QV_SYS_INIT_DONE, 0);
  wait_for_shutdown();
  return 0;
}

u32 ioctl_utl(const QV_RP* rp) {
  qv_packet p;
  switch (rp->IOCtl.Function) {
    case QV_UTL_QUERY_SYSTEM_STATE: {
      _QVIOCPA_UTL_QUERY_SYSTEM_STATE q;
      if (!qv_parm_fetch(rp, &p, &q, sizeof q)) return QV_RPERR_PARAMETER;
      q.rc = 0;
      q.sysstate = qv_sysstate;
      qv_packet_store(p, 0, &q, sizeof q);
      return STDON;
    }
    case QV_UTL_SET_STATE_BIT:
      QV_set_sysstate(QV_SYS_UTIL_BIT, 0);
      return STDON;
    case QV_UTL_INIT_FINISHED: {
      _QVIOCPA_UTL_INIT_FINISHED f;
      if (!qv_parm_fetch(rp, &p, &f, sizeof f)) return QV_RPERR_PARAMETER;
      f.rc = init_finished(f.exit_flags);
      qv_packet_store_part(p, f, QV_MEMBER(_QVIOCPA_UTL_INIT_FINISHED, rc));
      return STDON;
    }
    case QV_UTL_OS2PATHTOQV: {
      _QVIOCPA_LFS_OS2PATHTOQV t;
      if (!qv_parm_fetch(rp, &p, &t, sizeof t)) return QV_RPERR_PARAMETER;
      t.os2path[QV_PATH_BYTES - 1] = 0;
      t.rc = QV_os2path_to_qv(t.os2path, t.qvpath);
      if (t.rc == 0) qv_packet_store_part(p, t, QV_MEMBER(_QVIOCPA_LFS_OS2PATHTOQV, qvpath));
      qv_packet_store_part(p, t, QV_MEMBER(_QVIOCPA_LFS_OS2PATHTOQV, rc));
      return STDON;
    }
    default:
      return RPERR_COMMAND;
  }
}

}  // namespace

// A captured program's thread that closes a handle of the device is no longer captured: the
// service thread drops its registration, and its later requests are an uncaptured caller's.
// Its task ends here as one killed ends (status 9: the program never exited), rather than
// stay on the runqueue with no thread to run it, where every switch to it would wait for
// good. Init's task does not end; one that has ended already is left alone.
u32 QV_UStratClose(QV_RP*) {
  task_struct* me = current;
  if (QV_is_utl_current(current_thread_info()) && me->pid > 1 && !(me->flags & PF_EXITING))
    QV_exit_door_caller(SIGKILL);
  return STDON;
}

// The daemon's start of a program an execve names answers only once the program runs, and
// the loader binds the task to it after that: the program's open of the device may come
// first. An open of a process without a binding waits, as a Linux sleep, while a start is in
// flight (as long as the loader waits for a capture at most), so that the program's next
// request is its capture. Other programs' opens meanwhile wait for that start too.
u32 QV_UStratOpen(QV_RP*) {
  if (QV_is_utl_current(current_thread_info()) || !QV_current_is_set_up()) return STDON;
  QV_wait_for_exec_start(qv_caller_pid(), qv_caller_tid());
  return STDON;
}

u32 QV_UStratIOCtl(QV_RP* rp) {
  QV_set_current_dev_fileId(rp->IOCtl.FileID);
  u32 lock = 0;
  bool locked = rp->IOCtl.DataLength != 0 &&
                DevHlp_LockSegment(far16_sel(rp->IOCtl.DataPacket), &lock) == 0;
  u32 status;
  switch (rp->IOCtl.Category) {
    case QV_IOCTL_UTL: status = ioctl_utl(rp); break;
    case QV_IOCTL_SYS: status = ioctl_sys(rp); break;
    default: status = RPERR_COMMAND; break;
  }
  QV_set_current_dev_fileId(0);
  if (locked) DevHlp_UnlockSegment(lock);
  return status;
}

}  // namespace tavro
