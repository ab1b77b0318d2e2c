// The packets of generic IOCTLs. A packet is the caller's memory: another thread of the
// program may change it while a request runs and free it while the request sleeps, and the
// request itself may free the memory it lies in. So a packet is read once, into a copy, after
// it has been checked, and every store into it checks it again first, with no block between
// the check and the store (OS/2 frees a program's memory only while no ring-0 code runs). A
// packet gone by then is left alone; what the request did stands.
#pragma once
#include "linux/types.h"
#include "os2/reqpkt.h"

namespace tavro {

struct qv_packet {
  u32 far16;
  u32 length;  // of the IOCTL
  u8* linear;
};

// Checks the packet (it must cover `size` bytes, and the whole IOCTL length must be the
// caller's to read and write) and copies its first `size` bytes into `local`.
bool qv_packet_fetch(u32 far16, u32 length, qv_packet* p, void* local, u32 size);
inline bool qv_parm_fetch(const QV_RP* rp, qv_packet* p, void* local, u32 size) {
  return qv_packet_fetch(rp->IOCtl.ParmPacket, rp->IOCtl.ParmLength, p, local, size);
}
inline bool qv_data_fetch(const QV_RP* rp, qv_packet* p, void* local, u32 size) {
  return qv_packet_fetch(rp->IOCtl.DataPacket, rp->IOCtl.DataLength, p, local, size);
}

// Stores n bytes at `offset` of the packet if it is still there.
void qv_packet_store(const qv_packet& p, u32 offset, const void* src, u32 n);

// Stores the part [offset, offset + size) of the local copy into the packet.
template <typename T>
void qv_packet_store_part(const qv_packet& p, const T& local, u32 offset, u32 size) {
  qv_packet_store(p, offset, reinterpret_cast<const u8*>(&local) + offset, size);
}
#define QV_MEMBER(T, m) __builtin_offsetof(T, m), sizeof(static_cast<T*>(nullptr)->m)

}  // namespace tavro
