// The generic IOCTLs of the main device TAVRO32$ and the daemon device TAVROD$: DevHlp memory
// services for programs, driver information, kernel memory for the caller and the daemon
// channel.
//
// Every packet must be accessible and cover its record before anything is read or written;
// it is read once, and answers go back only where it still is (dev32/qvpacket.h). Every
// address a packet carries must be the caller's own memory before anything is done.
// Memory handed out here can be given back only by the open instance that got it, so no
// program can free, unlock or unmap what belongs to the kernel or to another program; and a
// program maps only memory its open got, or device memory. What an open still holds when it
// is closed is given back then.
#include "asm/errno.h"
#include "dev32/qventry.h"
#include "dev32/qvpacket.h"
#include "linux/string.h"
#include "linux/vmalloc.h"
#include "os2/devhlp.h"
#include "os2/infoseg.h"
#include "os2/qvdaemon.h"
#include "os2/qvdevlist.h"
#include "os2/qvioctl.h"
#include "os2/qvmemobj.h"
#include "os2/qvmmap.h"
#include "os2/qvvars.h"

namespace tavro {

namespace {

constexpr u32 kKernelBase = 0xC0000000;
constexpr u32 kLockHandleBytes = 12;
constexpr u32 kNoPhysAddr = 0xFFFFFFFF;  // pPhysAddr of a VMAlloc that maps no physical address
// The adapter window below 1 MB: device memory, never RAM the system hands out.
constexpr u32 kAdapterBase = 0xA0000, kAdapterLimit = 0x100000;
constexpr u32 kSysTotalPhysMem = 17;  // DosQuerySysInfo item: installed memory in bytes
constexpr char kVendor[] = "TAVRO project";
static_assert(sizeof kVendor <= sizeof(_QVIOCDP_GLO_GETDRIVERINFO::vendor));

// ---- what each open instance got ----

enum class Grant : u8 { none, phys, linear, lock, kmem };

struct GrantRecord {
  u16 fileId;
  Grant kind;
  u32 value;  // physical or linear address; for a lock the address of the caller's handle
  u32 size;
  u32 order;  // of granting: what an open got last is given back first
  u32 maps_phys;  // a mapping of AllocPhys memory: that block's address; 0 otherwise
  u8 handle[kLockHandleBytes];
};
constexpr u32 kGrants = 128;
GrantRecord grants[kGrants];
u32 grant_order;

// Records what the open got. False when there is no room, or when the open was closed while
// the request was getting it: the caller then gives it back at once.
bool grant(u16 fileId, Grant kind, u32 value, u32 size, u32 maps_phys = 0,
           const u8* handle = nullptr) {
  if (!QV_get_tavrodevice_from_fileId(fileId)) return false;
  for (GrantRecord& g : grants) {
    if (g.kind != Grant::none) continue;
    g.fileId = fileId;
    g.kind = kind;
    g.value = value;
    g.size = size;
    g.order = ++grant_order;
    g.maps_phys = maps_phys;
    if (handle) memcpy(g.handle, handle, kLockHandleBytes);
    return true;
  }
  return false;
}

GrantRecord* granted(u16 fileId, Grant kind, u32 value, const u8* handle = nullptr) {
  for (GrantRecord& g : grants) {
    if (g.kind != kind || g.fileId != fileId || g.value != value) continue;
    if (handle && memcmp(g.handle, handle, kLockHandleBytes) != 0) continue;
    return &g;
  }
  return nullptr;
}

// The block of this kind that [address, address + size) lies inside, got by the open (or by
// any open, for file number 0, which no open has).
const GrantRecord* holding(Grant kind, u32 address, u32 size, u16 fileId = 0) {
  u64 end = (u64)address + (size ? size : 1);
  for (const GrantRecord& g : grants)
    if (g.kind == kind && (!fileId || g.fileId == fileId) && address >= g.value &&
        end <= (u64)g.value + g.size)
      return &g;
  return nullptr;
}

bool granted_range(u16 fileId, Grant kind, u32 address, u32 size) {
  return holding(kind, address, size, fileId) != nullptr;
}

void revoke(GrantRecord* g) { g->kind = Grant::none; }

// Physical memory must not go back to OS/2 while a mapping shows its pages: OS/2 would hand
// them to someone else under the program's eyes. Mappings of AllocPhys memory, and the
// aliases made of them (by any open), name the block they show.

u32 phys_block_of(u32 phys, u32 size) {
  const GrantRecord* g = holding(Grant::phys, phys, size);
  return g ? g->value : 0;
}

u32 phys_behind(u32 linear, u32 size) {
  const GrantRecord* g = holding(Grant::linear, linear, size);
  return g ? g->maps_phys : 0;
}

bool still_mapped(u32 phys) {
  for (const GrantRecord& g : grants)
    if (g.kind == Grant::linear && g.maps_phys == phys) return true;
  return false;
}

// An address range of the calling program (never the kernel half).
bool user_range(u32 address, u32 length) {
  return address != 0 && address < kKernelBase && length <= kKernelBase - address;
}

// Memory of the calling program that the driver or a DevHlp reads (or writes) on its behalf:
// below the kernel, and the program's own for that access over the whole range, which a
// verify-only VMLock checks in the caller's context without locking anything. An empty range
// still names an address, which must be the program's.
bool caller_memory(u32 address, u32 length, bool write) {
  u32 n = length ? length : 1;
  if (!user_range(address, n)) return false;
  u8 unused[kLockHandleBytes];
  u32 pages = 0;
  return DevHlp_VMLockRange(VMDHL_VERIFY | (write ? (u32)VMDHL_WRITE : 0u), address, n, nullptr, unused,
                            &pages) == 0;
}

// Physical memory a program may map: memory this open got with AllocPhys, or device memory
// (the adapter window, and addresses above installed memory) - never RAM that belongs to the
// kernel or to anyone else.
bool may_map_physical(u16 fileId, u32 phys, u32 size) {
  u64 end = (u64)phys + (size ? size : 1);
  if (end > 0x100000000ull) return false;
  if (granted_range(fileId, Grant::phys, phys, size)) return true;
  if (phys >= kAdapterBase && end <= kAdapterLimit) return true;
  u32 installed = qv_sysvars[kSysTotalPhysMem - 1];
  return installed != 0 && phys >= installed;
}

// ---- packets ----

// A packet's linear address when it is accessible for reading and writing over its IOCTL
// length; null otherwise. Only the daemon channel takes its packets so: it hands them on.
void* reach(u32 far16, u32 length) {
  if (!far16 || !length) return nullptr;
  if (DevHlp_VerifyAccessOf(far16_sel(far16), far16_off(far16), length, VERIFY_READWRITE))
    return nullptr;
  u32 linear = 0;
  if (DevHlp_VirtToLinear(far16, &linear)) return nullptr;
  return reinterpret_cast<void*>(linear);
}

struct Request {
  QV_RP* rp;
  u8 function;
  u16 fileId;
};

// The handlers below work on copies of the packets (dev32/qvpacket.h): the program may change
// a packet while the request runs, and the request may free the memory a packet lies in.
template <typename T>
bool parm_of(const Request& q, qv_packet* p, T* local) {
  return qv_parm_fetch(q.rp, p, local, sizeof(T));
}

template <typename T>
bool data_of(const Request& q, qv_packet* p, T* local) {
  return qv_data_fetch(q.rp, p, local, sizeof(T));
}

// The answer of a memory function: its rc, and the address it answers when it has one.
template <typename T>
void answer_rc(const qv_packet& p, const T& v) {
  qv_packet_store_part(p, v, QV_MEMBER(T, rc));
}
template <typename T>
void answer_mem(const qv_packet& p, const T& v) {
  if (v.rc == 0) qv_packet_store_part(p, v, QV_MEMBER(T, pMem));
  answer_rc(p, v);
}

u16 devhlp_error(devhlp_regs& r) {
  if (!DevHlp(&r)) return 0;
  return (u16)(r.eax ? r.eax : 1);
}

u16 alloc_phys(u32 size, u32 type, u32* phys) {
  devhlp_regs r = {};
  r.fn = DevHlp_AllocPhys;
  r.ecx = size;
  r.eax = type;
  u16 e = devhlp_error(r);
  if (!e) *phys = r.eax;
  return e;
}

u16 free_phys(u32 phys) {
  devhlp_regs r = {};
  r.fn = DevHlp_FreePhys;
  r.eax = phys;
  return devhlp_error(r);
}

u16 vm_map(u32 fn, u32 flags, u32 linear, u32 size, u32* out) {
  devhlp_regs r = {};
  r.fn = fn;
  r.eax = flags;
  r.ebx = linear;
  r.ecx = size;
  u16 e = devhlp_error(r);
  if (!e) *out = r.eax;
  return e;
}

// Kernel memory of 0xA5/1: no program may keep a mapping of pages OS/2 can hand to anyone,
// so every mapping goes before the area.
void release_kernel_memory(u32 kmem) {
  QV_free_vm_mappings(reinterpret_cast<void*>(kmem));
  vfree(reinterpret_cast<void*>(kmem));
}

// Gives back what a grant record stands for.
void give_back(const GrantRecord& g) {
  switch (g.kind) {
    case Grant::phys: free_phys(g.value); break;
    case Grant::linear: DevHlp_VMFreeBlock(g.value); break;
    case Grant::lock: {
      u8 handle[kLockHandleBytes];
      memcpy(handle, g.handle, kLockHandleBytes);
      DevHlp_VMUnlockRange(handle);
      break;
    }
    case Grant::kmem: release_kernel_memory(g.value); break;
    case Grant::none: break;
  }
}

// ---- category 0xA0: DevHlp memory services ----

// A bad address inside a sound packet is the caller's error, reported like a DevHlp's.
constexpr s32 kBadAddress = ERROR_INVALID_PARAMETER;

u32 devhlp_services(const Request& q) {
  qv_packet pk;
  switch (q.function) {
    case 1: {
      _QVIOCPA_DEH_ALLOCPHYS p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      u32 phys = 0;
      p.rc = alloc_phys(p.size, p.high_or_low & 0xFF, &phys);
      if (p.rc == 0 && !grant(q.fileId, Grant::phys, phys, p.size)) {
        free_phys(phys);
        p.rc = ERROR_NOT_ENOUGH_MEMORY;
      }
      p.pMem = phys;
      answer_mem(pk, p);
      return STDON;
    }
    case 2: {
      _QVIOCPA_DEH_FREEPHYS p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      GrantRecord* g = granted(q.fileId, Grant::phys, p.pMem);
      p.rc = 1;
      if (g && !still_mapped(p.pMem) && free_phys(p.pMem) == 0) {
        revoke(g);
        p.rc = 0;
      }
      answer_rc(pk, p);
      return STDON;
    }
    case 3: {
      _QVIOCPA_DEH_VMALLOC p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      u32 phys = kNoPhysAddr;
      if (p.pPhysAddr != kNoPhysAddr) {
        if (!caller_memory(p.pPhysAddr, sizeof(u32), false)) {
          p.rc = kBadAddress;
          answer_rc(pk, p);
          return STDON;
        }
        phys = *reinterpret_cast<const u32*>(p.pPhysAddr);
      }
      if ((p.flags & VMDHA_PHYS) && !may_map_physical(q.fileId, phys, p.size)) {
        p.rc = ERROR_ACCESS_DENIED;
        answer_rc(pk, p);
        return STDON;
      }
      u32 maps = p.flags & VMDHA_PHYS ? phys_block_of(phys, p.size) : 0;
      u32 linear = 0;
      p.rc = DevHlp_VMAllocate(p.flags, p.size, phys, &linear);
      if (p.rc == 0 && !grant(q.fileId, Grant::linear, linear, p.size, maps)) {
        DevHlp_VMFreeBlock(linear);
        p.rc = ERROR_NOT_ENOUGH_MEMORY;
      }
      p.pMem = linear;
      answer_mem(pk, p);
      return STDON;
    }
    case 4: {
      _QVIOCPA_DEH_VMFREE p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      GrantRecord* g = granted(q.fileId, Grant::linear, p.pMem);
      p.rc = g ? DevHlp_VMFreeBlock(p.pMem) : (u16)ERROR_INVALID_ADDRESS;
      if (g && p.rc == 0) revoke(g);
      answer_rc(pk, p);
      return STDON;
    }
    case 5:
    case 6: {
      _QVIOCPA_DEH_VMGLOBALTOPROCESS p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      if (q.function == 6 && !caller_memory(p.pLinearAddr, p.size, p.flags & VMDHGP_WRITE)) {
        p.rc = kBadAddress;
        answer_rc(pk, p);
        return STDON;
      }
      // Into the caller goes only what this open got from the main device.
      if (q.function == 5 && !granted_range(q.fileId, Grant::linear, p.pLinearAddr, p.size)) {
        p.rc = ERROR_ACCESS_DENIED;
        answer_rc(pk, p);
        return STDON;
      }
      u32 fn = q.function == 5 ? DevHlp_VMGlobalToProcess : DevHlp_VMProcessToGlobal;
      u32 maps = phys_behind(p.pLinearAddr, p.size), out = 0;
      p.rc = vm_map(fn, p.flags, p.pLinearAddr, p.size, &out);
      if (p.rc == 0 && !grant(q.fileId, Grant::linear, out, p.size, maps)) {
        DevHlp_VMFreeBlock(out);
        p.rc = ERROR_NOT_ENOUGH_MEMORY;
      }
      p.pMem = out;
      answer_mem(pk, p);
      return STDON;
    }
    case 7: {
      _QVIOCPA_DEH_VMLOCK p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      if (!caller_memory(p.lock, kLockHandleBytes, true) ||
          !caller_memory(p.pLinearAddr, p.size, p.flags & VMDHL_WRITE)) {
        p.rc = kBadAddress;
        answer_rc(pk, p);
        return STDON;
      }
      u8 handle[kLockHandleBytes];
      u32 pages = 0;
      // The packet's page-list field has room for less than one entry: no list is asked for.
      p.rc = DevHlp_VMLockRange(p.flags & ~VMDHL_VERIFY, p.pLinearAddr, p.size, nullptr, handle, &pages);
      if (p.rc == 0 && !grant(q.fileId, Grant::lock, p.lock, 0, 0, handle)) {
        DevHlp_VMUnlockRange(handle);
        p.rc = ERROR_NOT_ENOUGH_MEMORY;
      }
      if (p.rc == 0) {
        // Checked above, and nothing between could have taken it away.
        memcpy(reinterpret_cast<void*>(p.lock), handle, kLockHandleBytes);
        p.pagelistSize = pages;
        qv_packet_store_part(pk, p, QV_MEMBER(_QVIOCPA_DEH_VMLOCK, pagelistSize));
      }
      answer_rc(pk, p);
      return STDON;
    }
    case 8: {
      _QVIOCPA_DEH_VMUNLOCK p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      if (!caller_memory(p.lock, kLockHandleBytes, false)) {
        p.rc = kBadAddress;
        answer_rc(pk, p);
        return STDON;
      }
      u8 handle[kLockHandleBytes];
      memcpy(handle, reinterpret_cast<const void*>(p.lock), kLockHandleBytes);
      GrantRecord* g = granted(q.fileId, Grant::lock, p.lock, handle);
      p.rc = g ? DevHlp_VMUnlockRange(handle) : (u16)ERROR_INVALID_HANDLE;
      if (g && p.rc == 0) revoke(g);
      answer_rc(pk, p);
      return STDON;
    }
    case 0xA0: {
      _QVIOCPA_DEH_VDHALLOCPAGES p;
      return parm_of(q, &pk, &p) ? (u32)STDON : QV_RPERR_PARAMETER;
    }
    case 0xA1: {
      _QVIOCPA_DEH_VDHFREEPAGES p;
      return parm_of(q, &pk, &p) ? (u32)STDON : QV_RPERR_PARAMETER;
    }
    default:
      return RPERR_COMMAND;
  }
}

// ---- category 0xA1: the driver ----

u32 global_info(const Request& q) {
  qv_packet pk;
  if (q.function == 1) {
    _QVIOCDP_GLO_GETDRIVERINFO d;
    if (!data_of(q, &pk, &d)) return QV_RPERR_PARAMETER;
    d.ulVersionMajor = QV_DRIVER_VERSION_MAJOR;
    d.ulVersionMinor = QV_DRIVER_VERSION_MINOR;
    d.ulBuildLevel = QV_DRIVER_BUILD;
    memset(d.vendor, 0, sizeof d.vendor);
    memcpy(d.vendor, kVendor, sizeof kVendor);
    d.ulNumModules = 0;
    d.ulV4LXNumDevices = QV_v4lx_get_num_devices();
    qv_packet_store(pk, 0, &d, sizeof d);
    return STDON;
  }
  if (q.function == 2) {
    _QVIOCDP_GLO_GETSYSFILENUM d;
    if (!data_of(q, &pk, &d)) return QV_RPERR_PARAMETER;
    d.ulSysFileNum = q.fileId;
    qv_packet_store(pk, 0, &d, sizeof d);
    return STDON;
  }
  return RPERR_COMMAND;
}

// ---- category 0xA5: kernel memory for the caller ----

u32 kernel_memory(const Request& q) {
  qv_packet pk, dk;
  switch (q.function) {
    case 1: {
      _QVIOCPA_MEM_VMALLOC p;
      _QVIOCDP_MEM_VMALLOC d;
      if (!parm_of(q, &pk, &p) || !data_of(q, &dk, &d)) return QV_RPERR_PARAMETER;
      p.rc = -EINVAL;
      void* kmem = vmalloc(p.size);
      u32 phys = kmem ? QV__pa(kmem) : 0;
      if (kmem && (!phys || !grant(q.fileId, Grant::kmem, reinterpret_cast<u32>(kmem), p.size))) {
        vfree(kmem);
        kmem = nullptr;
      }
      if (kmem) {
        d.kernelMem = reinterpret_cast<u32>(kmem);
        // The area's pages need not be contiguous: this is the first page's address only.
        d.physMem = phys;
        // A range that cannot be mapped still leaves the memory to the caller, at address 0.
        d.virtMem = QV_map_vm_to_user(kmem, p.size);
        p.rc = 0;
        qv_packet_store(dk, 0, &d, sizeof d);
      }
      answer_rc(pk, p);
      return STDON;
    }
    case 2: {
      _QVIOCPA_MEM_VFREE p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      GrantRecord* g = granted(q.fileId, Grant::kmem, p.kernelMem);
      p.rc = -EINVAL;
      if (g) {
        revoke(g);
        release_kernel_memory(p.kernelMem);
        p.rc = 0;
      }
      answer_rc(pk, p);
      return STDON;
    }
    case 5: {
      _QVIOCPA_MEM_ALLOCPHYS p;
      _QVIOCDP_MEM_ALLOCPHYS d;
      if (!parm_of(q, &pk, &p) || !data_of(q, &dk, &d)) return QV_RPERR_PARAMETER;
      u32 phys = 0;
      p.rc = alloc_phys(p.size, 0, &phys);
      if (!phys) p.rc = alloc_phys(p.size, 1, &phys);
      if (phys && !grant(q.fileId, Grant::phys, phys, p.size)) {
        free_phys(phys);
        phys = 0;
        p.rc = ERROR_NOT_ENOUGH_MEMORY;
      }
      d.physMem = phys;
      if (phys) p.rc = 0;
      qv_packet_store(dk, 0, &d, sizeof d);
      answer_rc(pk, p);
      return STDON;
    }
    case 6: {
      _QVIOCPA_MEM_FREEPHYS p;
      if (!parm_of(q, &pk, &p)) return QV_RPERR_PARAMETER;
      GrantRecord* g = granted(q.fileId, Grant::phys, p.physMem);
      p.rc = 1;
      if (g && !still_mapped(p.physMem) && free_phys(p.physMem) == 0) {
        revoke(g);
        p.rc = 0;
      }
      answer_rc(pk, p);
      return STDON;
    }
    default:
      return RPERR_COMMAND;
  }
}

// ---- category 0xF0: the daemon ----

u16 caller_pid() {
  if (qv_is_smp) return _qv_current_pid();
  return qv_InfoSegLDTPtr ? qv_InfoSegLDTPtr->LIS_CurProcID : 0;
}

// The daemon's packets, as the fetch checks them again after its wait.
struct DaemonPackets {
  u32 parm, parm_len, data, data_len;
};

bool daemon_packets_there(void* arg) {
  auto* p = static_cast<const DaemonPackets*>(arg);
  return (!p->parm || reach(p->parm, p->parm_len)) && (!p->data || reach(p->data, p->data_len));
}

u32 daemon_channel(const Request& q) {
  const RPIOCTL& io = q.rp->IOCtl;
  void* parm = reach(io.ParmPacket, io.ParmLength);
  void* data = reach(io.DataPacket, io.DataLength);
  DaemonPackets there{parm ? io.ParmPacket : 0, io.ParmLength, data ? io.DataPacket : 0, io.DataLength};
  return QV_ioctl_dmn(q.function, caller_pid(), parm, parm ? io.ParmLength : 0, data,
                      data ? io.DataLength : 0, daemon_packets_there, &there);
}

u32 dispatch(const Request& q) {
  switch (q.rp->IOCtl.Category) {
    case QV_IOCTL_DEVHLP:
      return devhlp_services(q);
    case QV_IOCTL_GLOBAL:
      return global_info(q);
    case QV_IOCTL_EMPTY_A2:
      return STDON;
    case QV_IOCTL_MEMORY:
      return kernel_memory(q);
    case QV_IOCTL_EMPTY_B0:
      return q.function >= 1 && q.function <= 6 ? STDON : RPERR_COMMAND;
    case QV_IOCTL_DAEMON:
      return daemon_channel(q);
    default:
      return RPERR_COMMAND;
  }
}

}  // namespace

u32 QV_StratIOCtl(QV_RP* rp) {
  Request q{rp, rp->IOCtl.Function, rp->IOCtl.FileID};
  QV_set_current_dev_fileId(q.fileId);
  u32 lock = 0;
  bool locked = false;
  if (rp->IOCtl.DataLength != 0) {
    devhlp_regs r = {};
    r.fn = DevHlp_Lock;
    r.eax = far16_sel(rp->IOCtl.DataPacket);
    r.ebx = 1;  // long-term, waiting
    // A segment that cannot be locked whole (a tile over the end of the caller's memory)
    // is still used as far as VerifyAccess lets each handler reach it.
    locked = DevHlp(&r) == 0;
    lock = r.eax;
  }
  u32 status = dispatch(q);
  QV_set_current_dev_fileId(0);
  if (locked) {
    devhlp_regs r = {};
    r.fn = DevHlp_Unlock;
    r.eax = lock;
    DevHlp(&r);
  }
  return status;
}

void QV_ioctl_close_file(u16 fileId) {
  for (;;) {
    GrantRecord* last = nullptr;
    for (GrantRecord& g : grants)
      if (g.kind != Grant::none && g.fileId == fileId && (!last || g.order > last->order)) last = &g;
    if (!last) return;
    GrantRecord g = *last;
    revoke(last);
    give_back(g);
  }
}

}  // namespace tavro
