/*
 * Gives a program one open of the device and sends its requests through it. System calls share the
 * packet allocated at construction, so each call overwrites the answer of the one before; the
 * utility functions take a fresh block from the program's data area, which is not given back.
 * Results are read from the blocks after the request, while status_ keeps the status word of the
 * latest one.
 */
#include "sim/programs/door.h"

#include <cstring>

namespace sim {

namespace {
// Stored in result before a call; finding it there afterwards means that no result was written.
constexpr uint32_t kNotAnswered = 0x7EEEEEEE;
}

Door::Door(ProgramContext& ctx) : ctx_(ctx) {
  uint32_t action = 0;
  opened_ = ctx_.api->DosOpen("TAVROUT$", &handle_, &action, 0, 0, 1, 0x42) == 0;
  packet_ = static_cast<tavro::_QVIOCPA_SYS_CALL*>(ctx_.alloc(sizeof(tavro::_QVIOCPA_SYS_CALL)));
}

Door::~Door() {
  if (opened_) ctx_.api->DosClose(handle_);
}

uint16_t Door::ioctl(uint8_t category, uint8_t function, void* parm, uint32_t parm_len, void* data,
                     uint32_t data_len) {
  uint32_t plen = parm_len, dlen = data_len;
  status_ = 0;
  ctx_.api->DosDevIOCtl(handle_, category, function, parm, parm_len, &plen, data, data_len, &dlen, &status_);
  return status_;
}

long Door::call_argc(uint32_t nr, uint32_t argc, std::initializer_list<uint32_t> words) {
  std::memset(packet_, 0, sizeof *packet_);
  packet_->result = kNotAnswered;
  packet_->sysstate = 0xEEEEEEEE;
  packet_->syscallnum = nr;
  packet_->argc = argc;
  uint32_t arg[6] = {};
  uint32_t n = 0;
  // Words beyond six are dropped and missing ones stay 0. argc goes out as given, so a caller can
  // claim 9 arguments and pass two.
  for (uint32_t w : words)
    if (n < 6) arg[n++] = w;
  // Copies six words starting at arg1, so it relies on arg1 to arg6 lying side by side in the
  // packet.
  std::memcpy(&packet_->arg1, arg, sizeof arg);
  ioctl(tavro::QV_IOCTL_SYS, tavro::QV_SYS_CALL, packet_, sizeof *packet_);
  return packet_->result;
}

long Door::call(uint32_t nr, std::initializer_list<uint32_t> args) {
  return call_argc(nr, static_cast<uint32_t>(args.size()), args);
}

bool Door::replaced() const { return (packet_->retflags & tavro::QV_SYSCALL_RUNNING) != 0; }

uint32_t Door::system_state(int32_t* rc) {
  auto* q = static_cast<tavro::_QVIOCPA_UTL_QUERY_SYSTEM_STATE*>(ctx_.alloc(sizeof(tavro::_QVIOCPA_UTL_QUERY_SYSTEM_STATE)));
  if (!q) return 0;
  *q = {-1, 0};
  // rc was preset to -1, so a request that nobody answers reads as a failure.
  ioctl(tavro::QV_IOCTL_UTL, tavro::QV_UTL_QUERY_SYSTEM_STATE, q, sizeof *q);
  if (rc) *rc = q->rc;
  return q->sysstate;
}

int32_t Door::init_finished(uint32_t exit_flags) {
  auto* f = static_cast<tavro::_QVIOCPA_UTL_INIT_FINISHED*>(ctx_.alloc(sizeof(tavro::_QVIOCPA_UTL_INIT_FINISHED)));
  if (!f) return -1;
  *f = {-1, exit_flags, 0};
  ioctl(tavro::QV_IOCTL_UTL, tavro::QV_UTL_INIT_FINISHED, f, sizeof *f);
  return f->rc;
}

int32_t Door::os2path_to_qv(const std::string& os2path, std::string* qvpath) {
  auto* t = static_cast<tavro::_QVIOCPA_LFS_OS2PATHTOQV*>(ctx_.alloc(sizeof(tavro::_QVIOCPA_LFS_OS2PATHTOQV)));
  if (!t) return -1;
  std::memset(t, 0, sizeof *t);
  t->rc = -1;
  // The block is zeroed and the copy stops one byte short, so the path stays terminated; a longer
  // one is cut.
  std::strncpy(t->os2path, os2path.c_str(), sizeof t->os2path - 1);
  ioctl(tavro::QV_IOCTL_UTL, tavro::QV_UTL_OS2PATHTOQV, t, sizeof *t);
  if (t->rc == 0 && qvpath) *qvpath = std::string(t->qvpath, strnlen(t->qvpath, sizeof t->qvpath));
  return t->rc;
}

}  // namespace sim
