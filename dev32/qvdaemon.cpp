// The command channel to the ring-3 daemon: queueing, fetching, results, attach and close.
//
// The daemon the driver starts is the only process that can attach while the boot waits for
// it. A synchronous command's entry is taken when it is queued and moves waiting -> in flight
// -> done; only its requester frees it. The daemon is trusted with nothing: only its own
// process fetches and answers, and a result is filed only for a command it fetched and has
// not answered, into at most that command's block.
#include "asm/errno.h"
#include "dev32/qventry.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qvdaemon.h"
#include "os2/qvioctl.h"
#include "os2/qvthread.h"
#include "os2/reqpkt.h"

namespace tavro {

void (*qv_dmn_after_alloc_hook)(void);
u16 qv_daemon_pid;
u32 qv_daemon_state = QV_DMN_LOADED;
u32 qv_daemon_cmdhandle;
u32 delayed_log = 1;
LIST_HEAD(qv_waiting_command_list);
LIST_HEAD(qv_inflight_command_list);
LIST_HEAD(qv_done_command_list);
spinlock_t qv_cmd_lock = SPIN_LOCK_UNLOCKED;

namespace {

constexpr u32 kAttachSteps = 100, kAttachStepMs = 100;
constexpr u32 kCloseSteps = 20, kCloseStepMs = 100;
constexpr u32 kResultStepMs = 1000;

u32 event_of(const void* p) { return reinterpret_cast<u32>(p); }

// Blocks once on `event` unless cond(arg) holds, at most timeout_ms (-1: no limit); answers
// cond(arg) afterwards, and in *why how the wait ended (PB_*). The test and the registration
// of the wait are made with interrupts off, and whoever makes the condition true does so
// holding the processor: no wake-up falls between.
bool wait_until(u32 event, s32 timeout_ms, bool interruptible, bool (*cond)(void*), void* arg,
                u32* why = nullptr) {
  u32 flags = cpu_save_flags();
  cpu_cli();
  bool ok = cond(arg);
  if (!ok) {
    u32 r = QV_WaitOn(event, timeout_ms, interruptible ? 1 : 0);
    if (why) *why = r;
    ok = cond(arg);
  }
  cpu_restore_flags(flags);
  return ok;
}

bool entry_done(void* e) { return static_cast<qv_command_list_entry*>(e)->state == QV_CMD_DONE; }
bool daemon_attached(void*) { return qv_daemon_state == QV_DMN_ATTACHED; }
bool daemon_gone(void*) { return qv_daemon_pid == 0; }

struct Fetcher {
  u16 pid;
};
bool work_or_gone(void* f) {
  return !list_empty(&qv_waiting_command_list) || qv_daemon_pid != static_cast<Fetcher*>(f)->pid;
}

bool has_block(const qv_command_list_entry* e) { return e->parmPacket.cmdBlockID != 0; }

int collect_result(qv_command_list_entry* e, _QVIOCPA_DMN_CMDPARMPACKET* packet) {
  while (!wait_until(e->parmPacket.cmdBlockID, kResultStepMs, false, entry_done, e)) {
  }
  u32 irq;
  spin_lock_irqsave(&qv_cmd_lock, irq);
  list_del(&e->list);
  spin_unlock_irqrestore(&qv_cmd_lock, irq);
  *packet = e->parmPacket;
  kfree(e);
  return (int)packet->rc;
}

// Ends an entry the daemon will never answer; the caller holds the lock.
void end_unanswered(qv_command_list_entry* e) {
  e->parmPacket.rc = QV_DMN_RC_CLOSED;
  e->parmPacket.cbCmdDataLen = 0;
  e->state = QV_CMD_DONE;
  list_add_tail(&e->list, &qv_done_command_list);
}

}  // namespace

int QV_dmn_add_command(u32 cmd, int synchronous, _QVIOCPA_DMN_CMDPARMPACKET* packet, void* data,
                       u32 length) {
  if (qv_daemon_pid == 0) return 0;
  // No daemon buffer can ever hold it: it would stop every command queued behind it.
  if (length > QV_DMN_MAX_DATA) return -E2BIG;
  bool block = synchronous && data;
  auto* e = static_cast<qv_command_list_entry*>(
      kmalloc(sizeof(qv_command_list_entry) + (block ? 0 : length), GFP_KERNEL));
  if (!e) return -ENOMEM;
  if (qv_dmn_after_alloc_hook) qv_dmn_after_alloc_hook();
  packet->rc = 0;
  packet->cbMaxDataLen = 0;
  packet->cmd = cmd;
  packet->cbCmdDataLen = length;
  packet->cmdBlockID = block ? event_of(data) : 0;
  if (!block && length) memcpy(e + 1, data, length);
  e->state = QV_CMD_WAITING;

  // The allocation may have slept: the daemon is tested again in the same hold of the lock
  // as the queueing, so that nothing is queued once its close has emptied the lists.
  u32 irq;
  spin_lock_irqsave(&qv_cmd_lock, irq);
  if (qv_daemon_pid == 0) {
    spin_unlock_irqrestore(&qv_cmd_lock, irq);
    kfree(e);
    if (!block) return 0;
    packet->rc = QV_DMN_RC_CLOSED;
    return QV_DMN_RC_CLOSED;
  }
  if (++qv_daemon_cmdhandle == 0) ++qv_daemon_cmdhandle;
  packet->hcmd = qv_daemon_cmdhandle;
  e->parmPacket = *packet;
  list_add_tail(&e->list, &qv_waiting_command_list);
  spin_unlock_irqrestore(&qv_cmd_lock, irq);
  QV_RunOn(event_of(&qv_waiting_command_list));

  return block ? collect_result(e, packet) : 0;
}

int QV_wait_for_daemon(void) {
  for (u32 i = 0; i < kAttachSteps && qv_daemon_state < QV_DMN_ATTACHED; i++)
    wait_until(event_of(&qv_daemon_state), kAttachStepMs, false, daemon_attached, nullptr);
  return qv_daemon_state == QV_DMN_ATTACHED ? 0 : -ENOENT;
}

void QV_daemon_closed(void) {
  LIST_HEAD(dropped);
  u32 irq;
  // The process id goes in the hold of the lock that empties the lists: a queueing tests it
  // in a hold of its own, before or after, never between.
  spin_lock_irqsave(&qv_cmd_lock, irq);
  qv_daemon_pid = 0;
  qv_daemon_state = QV_DMN_CLOSED;
  QV_RunOn(event_of(&qv_daemon_pid));
  while (!list_empty(&qv_waiting_command_list)) {
    auto* e = list_entry(qv_waiting_command_list.next, qv_command_list_entry, list);
    list_del(&e->list);
    if (has_block(e)) {
      end_unanswered(e);
      QV_RunOn(e->parmPacket.cmdBlockID);
    } else {
      list_add_tail(&e->list, &dropped);
    }
  }
  while (!list_empty(&qv_inflight_command_list)) {
    auto* e = list_entry(qv_inflight_command_list.next, qv_command_list_entry, list);
    list_del(&e->list);
    end_unanswered(e);
    QV_RunOn(e->parmPacket.cmdBlockID);
  }
  spin_unlock_irqrestore(&qv_cmd_lock, irq);
  while (!list_empty(&dropped)) {
    list_head* p = dropped.next;
    list_del(p);
    kfree(list_entry(p, qv_command_list_entry, list));
  }
  // A fetch still blocked in the driver learns that it is no longer the daemon.
  QV_RunOn(event_of(&qv_waiting_command_list));
}

int QV_daemon_shutdown(void) {
  _QVIOCPA_DMN_CMDPARMPACKET p = {};
  QV_dmn_add_command(QV_DMN_STOP, 1, &p, nullptr, 0);
  for (u32 i = 0; i < kCloseSteps && qv_daemon_pid != 0; i++)
    wait_until(event_of(&qv_daemon_pid), kCloseStepMs, false, daemon_gone, nullptr);
  if (qv_daemon_pid != 0) QV_daemon_closed();
  return 0;
}

void QV_InitComplete_Daemon(void) {}

namespace {

u32 fetch(u16 caller, _QVIOCPA_DMN_CMDPARMPACKET* pkt, u8* buf, u32 buf_len,
          bool (*still_there)(void*), void* arg) {
  Fetcher f{caller};
  u32 why = PB_WOKEN;
  while (!wait_until(event_of(&qv_waiting_command_list), -1, true, work_or_gone, &f, &why))
    if (why != PB_WOKEN) return RPERR_INTERRUPTED;  // the daemon asks again
  if (qv_daemon_pid != caller) return RPERR_COMMAND;
  // Nothing below blocks: packets still there now stay until the fetch has answered.
  if (still_there && !still_there(arg)) return QV_RPERR_PARAMETER;

  // The daemon's claim is believed only as far as its data packet really reaches.
  u32 room = pkt->cbMaxDataLen < buf_len ? pkt->cbMaxDataLen : buf_len;
  qv_command_list_entry* freed = nullptr;
  u32 irq;
  spin_lock_irqsave(&qv_cmd_lock, irq);
  auto* e = list_entry(qv_waiting_command_list.next, qv_command_list_entry, list);
  u32 len = e->parmPacket.cbCmdDataLen;
  if (len > room) {
    spin_unlock_irqrestore(&qv_cmd_lock, irq);
    pkt->cmd = QV_DMN_RETRY;
    pkt->hcmd = 0;
    pkt->cmdBlockID = 0;
    pkt->cbCmdDataLen = len;
    return STDON;
  }
  list_del(&e->list);
  e->parmPacket.rc = pkt->rc;
  e->parmPacket.cbMaxDataLen = pkt->cbMaxDataLen;
  *pkt = e->parmPacket;
  if (has_block(e)) {
    memcpy(buf, reinterpret_cast<void*>(e->parmPacket.cmdBlockID), len);
    e->state = QV_CMD_IN_FLIGHT;
    list_add_tail(&e->list, &qv_inflight_command_list);
  } else {
    if (len) memcpy(buf, e + 1, len);
    freed = e;
  }
  spin_unlock_irqrestore(&qv_cmd_lock, irq);
  kfree(freed);
  return STDON;
}

void file_result(const _QVIOCPA_DMN_CMDPARMPACKET* pkt, const u8* data, u32 data_len) {
  u32 irq;
  spin_lock_irqsave(&qv_cmd_lock, irq);
  list_head* pos;
  qv_command_list_entry* e = nullptr;
  list_for_each(pos, &qv_inflight_command_list) {
    auto* c = list_entry(pos, qv_command_list_entry, list);
    if (c->parmPacket.hcmd == pkt->hcmd) {
      e = c;
      break;
    }
  }
  if (!e || e->parmPacket.cmdBlockID != pkt->cmdBlockID) {
    spin_unlock_irqrestore(&qv_cmd_lock, irq);
    return;
  }
  u32 n = e->parmPacket.cbCmdDataLen;
  if (pkt->cbCmdDataLen < n) n = pkt->cbCmdDataLen;
  if (data_len < n) n = data_len;
  memcpy(reinterpret_cast<void*>(e->parmPacket.cmdBlockID), data, n);
  e->parmPacket.rc = pkt->rc;
  e->parmPacket.cbCmdDataLen = n;
  e->state = QV_CMD_DONE;
  list_del(&e->list);
  list_add_tail(&e->list, &qv_done_command_list);
  QV_RunOn(e->parmPacket.cmdBlockID);
  spin_unlock_irqrestore(&qv_cmd_lock, irq);
}

}  // namespace

u32 QV_ioctl_dmn(u32 function, u16 caller, void* parm, u32 parm_len, void* data, u32 data_len,
                 bool (*still_there)(void*), void* arg) {
  auto* pkt = static_cast<_QVIOCPA_DMN_CMDPARMPACKET*>(parm);
  if (function != 1 && function != 2) return RPERR_COMMAND;
  if (parm && parm_len < sizeof *pkt) return QV_RPERR_PARAMETER;
  if (function == 1) {
    if (!parm || !data) return RPERR_COMMAND;
    if (qv_daemon_pid == 0) {
      // Until the daemon the driver started has attached, no other program takes its place:
      // one that asked first would get the boot's commands. After a close any program may.
      u16 started = qv_started_daemon_pid();
      if (qv_daemon_state < QV_DMN_ATTACHED && started != 0 && caller != started)
        return RPERR_COMMAND;
      qv_daemon_pid = caller;
      if (qv_daemon_state < QV_DMN_ATTACHED) qv_daemon_state = QV_DMN_ATTACHED;
      QV_RunOn(event_of(&qv_daemon_state));
    }
    if (qv_daemon_pid != caller) return RPERR_COMMAND;
    return fetch(caller, pkt, static_cast<u8*>(data), data_len, still_there, arg);
  }
  if (qv_daemon_pid == 0 || qv_daemon_pid != caller) return RPERR_COMMAND;
  if (parm && data && pkt->cmdBlockID != 0) file_result(pkt, static_cast<const u8*>(data), data_len);
  return STDON;
}

}  // namespace tavro
