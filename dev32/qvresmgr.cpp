// Registration with OS/2's Resource Manager. Its inter-driver entry takes 16:16 pointers
// into 16-bit data, so the 32-bit calls copy their arguments into the 16-bit areas below and
// run the 16-bit routines on the kernel stack; those attach "RESMGR$ " on first use and call
// its entry.
#include "os2/qvresmgr.h"

#include "dev32/qventry.h"
#include "linux/init.h"
#include "linux/string.h"
#include "os2/cpu.h"
#include "os2/devhlp.h"
#include "os2/qvinit.h"
#include "os2/stub16.h"

// Whatever far_of() or the areas table refers to must carry this: qv_data16_offset() is paired
// with the 16-bit data selector, so an object in another section would give a wrong 16:16 address.
#define DATA16 __attribute__((section(".data16")))

namespace tavro {


// Zero turns registration off: the RM32 calls below then return 0 at once and leave the caller's
// handle as it was.
u32 dorm = 1;
// Zero means not created yet. QV_create_pci_adapter() tests its two handles to see which step is
// left, and QV_request_region() falls back on hDriver and hMEMAdap.
u32 hDriver, hPCIAdap, hPCIDev, hMEMAdap;
// With neither RMF_ATTACHED nor RMF_ABSENT set, no attach has succeeded or been refused yet. Once
// either is set, rm_call() does not try again.
u16 RMFlags DATA16;

namespace {

constexpr u32 kStrSize = 255;
constexpr u32 kAdjunctBufferSize = 256;
constexpr u32 kMaxArgs = 5;
constexpr char kDescription[] = "TAVRO Linux kernel host";
constexpr char kVendor[] = "TAVRO project";
constexpr char kResMgrName[8] = {'R', 'E', 'S', 'M', 'G', 'R', '$', ' '};

// Two of these share the value 1, so a caller cannot tell areas that were not converted from a
// call made before the driver was created.
enum : u32 {
  RMRC_NOT_ATTACHED = 1,
  RMRC_NO_DEVHLP = 8,
  RMRC_MODIFY_WITHOUT_RM = 21,
  RMRC_NO_AREAS = 1,
};

// ---- the 16-bit data areas ----
DRIVERSTRUCT rm_DriverStruct DATA16;
ADAPTERSTRUCT rm_AdapterStruct DATA16;
DEVICESTRUCT rm_DeviceStruct DATA16;
RESOURCESTRUCT rm_ResourceStruct DATA16;
// There is one set of areas for all calls and no lock here: a call overwrites what the one before
// left, so arguments and results hold only until the next call.
u32 rm_hDriver DATA16, rm_hAdapter DATA16, rm_hDevice DATA16, rm_hResource DATA16;
u32 rm_ModifyAction DATA16;
char rm_tmpStr1[kStrSize] DATA16, rm_tmpStr2[kStrSize] DATA16, rm_tmpStr3[kStrSize] DATA16;
u8 rm_ResourceList[4] DATA16;
u8 rm_AdjunctBuffer[kAdjunctBufferSize] DATA16;
// Five is the longest list, that of the adapter and device creates. A shorter call leaves older
// words behind its own.
u32 rm_Args[kMaxArgs] DATA16;  // what the entry is handed, one word an argument
os2_idc_table RMIDCTable DATA16;
u32 RM_Help0 DATA16, RM_Help3 DATA16;
u16 rm_DataSel DATA16;

// ---- the 32-bit side's view of them: 16:16 pointers, converted once to flat ones ----
struct Area {
  // datum is the object as the 32-bit code names it, far16 what the Resource Manager is given, and
  // flat what the wrappers write through; null flat means not converted yet.
  void* datum;
  u32 far16;
  void* flat;
};
// The ids index areas, so both lists must keep the same order; an entry added to one only would
// send data into the wrong area.
enum AreaId {
  kDriverStruct, kAdapterStruct, kDeviceStruct, kResourceStruct, kHDriver, kHAdapter, kHDevice,
  kHResource, kModifyAction, kStr1, kStr2, kStr3, kResourceList, kAdjunctBuffer, kAreaCount
};
Area areas[kAreaCount] = {
    {&rm_DriverStruct, 0, nullptr}, {&rm_AdapterStruct, 0, nullptr},
    {&rm_DeviceStruct, 0, nullptr}, {&rm_ResourceStruct, 0, nullptr},
    {&rm_hDriver, 0, nullptr},      {&rm_hAdapter, 0, nullptr},
    {&rm_hDevice, 0, nullptr},      {&rm_hResource, 0, nullptr},
    {&rm_ModifyAction, 0, nullptr}, {rm_tmpStr1, 0, nullptr},
    {rm_tmpStr2, 0, nullptr},       {rm_tmpStr3, 0, nullptr},
    {rm_ResourceList, 0, nullptr},  {rm_AdjunctBuffer, 0, nullptr},
};

template <typename T>
T* flat(AreaId id) { return static_cast<T*>(areas[id].flat); }

// The 16-bit data object's selector is the one INIT's 16:16 pointers carry.
u16 data_selector() { return far16_sel(INIT_COUNT_PTR); }

// May be run again: areas already converted are skipped and the others retried. While the selector
// is still 0 no far address is made, so these areas stay unconverted and the result is false.
bool convert_areas() {
  u16 sel = data_selector();
  bool ok = true;
  for (Area& a : areas) {
    if (a.flat) continue;
    if (!a.far16 && sel) a.far16 = make_far16(sel, qv_data16_offset(a.datum));
    u32 linear = 0;
    if (a.far16 && DevHlp_VirtToLinear(a.far16, &linear) == 0)
      a.flat = reinterpret_cast<void*>(linear);
    else
      ok = false;
  }
  return ok;
}

// Each RM32 call checks this before it touches an area, since flat() would otherwise return null.
bool areas_ready() {
  for (const Area& a : areas)
    if (!a.flat) return false;
  return true;
}

// Bounded: the 16-bit string areas hold 254 characters.
void RMCopyToStr(char* dest, const char* src) {
  // A null src becomes an empty string. For a 300-character src n is 254, and the terminator goes
  // into dest[254], the last byte of the area.
  u32 n = src ? strnlen(src, kStrSize - 1) : 0;
  memcpy(dest, src, n);
  dest[n] = 0;
}

// The chain packed back to back; what does not fit the buffer is left out.
void RMCopyAdjunctList(const ADJUNCT* list) {
  u8* buf = flat<u8>(kAdjunctBuffer);
  // With a null list, or a first entry that is refused, these zeros replace the start of the list
  // an earlier call left here.
  memset(buf, 0, 4);
  u32 used = 0;
  for (const ADJUNCT* a = list; a; a = reinterpret_cast<const ADJUNCT*>(a->pNextAdj)) {
    // The first entry that is shorter than its header or does not fit ends the walk, so later ones
    // are dropped even if they would fit. After two entries of 100 bytes, one of 60 gives 260 >
    // 256 and stops it.
    if (a->AdjLength < sizeof(ADJUNCT) || used + a->AdjLength > kAdjunctBufferSize) break;
    memcpy(buf + used, a, a->AdjLength);
    used += a->AdjLength;
  }
}

// Four bytes are taken whatever list is passed, so a caller's list must be at least that long.
// Null gives zeros, so that no earlier list is sent.
void RMCopyResourceList(const void* list) {
  u8* buf = flat<u8>(kResourceList);
  if (list)
    memcpy(buf, list, 4);
  else
    memset(buf, 0, 4);
}

// Copies bytes [from, size) to the same offsets. The create calls start it behind the leading
// string pointers, which they replace with 16:16 ones.
void copy_tail(void* dest, const void* src, u32 from, u32 size) {
  const u8* s = static_cast<const u8*>(src);
  u8* d = static_cast<u8*>(dest);
  for (u32 i = from; i < size; i++) d[i] = s[i];
}

// ---- the 16-bit side ----

u32 far_of(const void* datum) { return make_far16(rm_DataSel, qv_data16_offset(datum)); }

// The entry gets the function in AX and the flat address of rm_Args in BX:CX, so an address of
// 0x80123456 goes as 0x8012 and 0x3456. DS must be the Resource Manager's own, from the attach.
// The 32-bit result comes back in DX:AX: DX 1 and AX 5 make 0x00010005.
u32 CallRM(u32 function, u32 nargs) {
  stub16_regs r = {};
  u32 linear = reinterpret_cast<u32>(rm_Args);
  (void)nargs;
  r.eax = function;
  r.ebx = linear >> 16;
  r.ecx = linear & 0xFFFF;
  r.ds = RMIDCTable.ProtIDC_DS;
  // This code never runs at ring 3, where RM_Help3 would be the entry.
  cpu_callf16(RM_Help0, &r);
  return (r.eax & 0xFFFF) | (r.edx & 0xFFFF) << 16;
}

// AttachDD takes the name as eight blank-padded characters without a terminator and fills
// RMIDCTable with the entry and its data segment. A refusal is remembered as RMF_ABSENT; a missing
// DevHelp pointer sets no flag, so a later call can still attach.
bool attach_resmgr() {
  if (!DevHelpFnPtr) return false;
  devhlp_regs r = {};
  r.fn = DevHlp_AttachDD;
  r.ebx = reinterpret_cast<u32>(kResMgrName);
  r.edi = reinterpret_cast<u32>(&RMIDCTable);
  if (ZAV_StackThunkDevHlp(&r)) {
    RMFlags |= RMF_ABSENT;
    return false;
  }
  RM_Help0 = RM_Help3 = make_far16(RMIDCTable.ProtIDC_CS, RMIDCTable.ProtIDCEntry);
  RMFlags |= RMF_ATTACHED | RMF_ATTACHED_TOO;
  return true;
}

enum class Kind { Create, Other, Modify };

// The common rule of the nine routines: call when attached; without a Resource Manager the
// creates hand out a dummy handle.
u32 rm_call(u32 function, u32 nargs, Kind kind, u32* new_handle) {
  // Only creating the driver attaches. Any other function called before that ends at the bottom
  // with RMRC_NOT_ATTACHED.
  if (!(RMFlags & (RMF_ATTACHED | RMF_ABSENT)) && function == RM_CREATE_DRIVER) {
    if (!DevHelpFnPtr) return RMRC_NO_DEVHLP;
    attach_resmgr();
  }
  if (RMFlags & RMF_ATTACHED) return CallRM(function, nargs);
  // Also reached right after a refused attach, so the first driver create already succeeds with
  // the dummy handle. Destroys and deallocation return 0, while modify returns 21. new_handle is
  // used for creates only, which is why the others may pass null.
  if (RMFlags & RMF_ABSENT) {
    if (kind == Kind::Create) *new_handle = QV_RM_NO_HANDLE;
    return kind == Kind::Modify ? (u32)RMRC_MODIFY_WITHOUT_RM : 0u;
  }
  return RMRC_NOT_ATTACHED;
}

struct Thunk {
  u32 function;
  u32 result;
};

// Builds the argument words from the areas, in the order the entry expects. Handles to be returned
// go as far addresses, and handles passed in go by value. rm_call() gets the flat address of the
// same handle, so a dummy lands where the Resource Manager would have put a real one.
void th3216_rmcall(void* p) {
  auto* t = static_cast<Thunk*>(p);
  switch (t->function) {
    case RM_CREATE_DRIVER:
      rm_Args[0] = far_of(&rm_DriverStruct);
      rm_Args[1] = far_of(&rm_hDriver);
      t->result = rm_call(t->function, 2, Kind::Create, &rm_hDriver);
      break;
    case RM_CREATE_ADAPTER:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = far_of(&rm_hAdapter);
      rm_Args[2] = far_of(&rm_AdapterStruct);
      // The device is an input here, while creating a device takes the adapter as its input; the
      // wrappers set that handle first, or the one from an earlier call would be passed.
      rm_Args[3] = rm_hDevice;
      rm_Args[4] = far_of(rm_ResourceList);
      t->result = rm_call(t->function, 5, Kind::Create, &rm_hAdapter);
      break;
    case RM_CREATE_DEVICE:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = far_of(&rm_hDevice);
      rm_Args[2] = far_of(&rm_DeviceStruct);
      rm_Args[3] = rm_hAdapter;
      rm_Args[4] = far_of(rm_ResourceList);
      t->result = rm_call(t->function, 5, Kind::Create, &rm_hDevice);
      break;
    case RM_ALLOC_RESOURCE:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = far_of(&rm_hResource);
      rm_Args[2] = far_of(&rm_ResourceStruct);
      t->result = rm_call(t->function, 3, Kind::Create, &rm_hResource);
      break;
    case RM_DESTROY_DRIVER:
      rm_Args[0] = rm_hDriver;
      t->result = rm_call(t->function, 1, Kind::Other, nullptr);
      break;
    case RM_DESTROY_ADAPTER:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = rm_hAdapter;
      t->result = rm_call(t->function, 2, Kind::Other, nullptr);
      break;
    case RM_DESTROY_DEVICE:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = rm_hDevice;
      t->result = rm_call(t->function, 2, Kind::Other, nullptr);
      break;
    case RM_DEALLOC_RESOURCE:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = rm_hResource;
      t->result = rm_call(t->function, 2, Kind::Other, nullptr);
      break;
    case RM_MODIFY_RESOURCES:
      rm_Args[0] = rm_hDriver;
      rm_Args[1] = rm_hAdapter;
      rm_Args[2] = rm_ModifyAction;
      rm_Args[3] = rm_hResource;
      t->result = rm_call(t->function, 4, Kind::Modify, nullptr);
      break;
    default:
      t->result = RMRC_NOT_ATTACHED;
  }
}

// The thunks: onto the kernel stack, as DevHlp calls go, and into the 16-bit routine.
u32 rm_thunk(u32 function) {
  // Must come before the kernel call, because far_of() builds the argument pointers from
  // rm_DataSel.
  rm_DataSel = data_selector();
  Thunk t = {function, RMRC_NOT_ATTACHED};
  qv_kernel_call(th3216_rmcall, &t);
  return t.result;
}

u32 far_str(AreaId id) { return areas[id].far16; }

}  // namespace

// These nine take no arguments: they send what the areas hold, so the wrappers below must have
// filled them first.
u32 RM32CreateDriverASM() { return rm_thunk(RM_CREATE_DRIVER); }
u32 RM32DestroyDriverASM() { return rm_thunk(RM_DESTROY_DRIVER); }
u32 RM32CreateAdapterASM() { return rm_thunk(RM_CREATE_ADAPTER); }
u32 RM32DestroyAdapterASM() { return rm_thunk(RM_DESTROY_ADAPTER); }
u32 RM32CreateDeviceASM() { return rm_thunk(RM_CREATE_DEVICE); }
u32 RM32DestroyDeviceASM() { return rm_thunk(RM_DESTROY_DEVICE); }
u32 RM32AllocResourceASM() { return rm_thunk(RM_ALLOC_RESOURCE); }
u32 RM32DeallocResourceASM() { return rm_thunk(RM_DEALLOC_RESOURCE); }
u32 RM32ModifyResourcesASM() { return rm_thunk(RM_MODIFY_RESOURCES); }

u32 RM32CreateDriver(const DRIVERSTRUCT* d, u32* handle) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  auto* s = flat<DRIVERSTRUCT>(kDriverStruct);
  RMCopyToStr(flat<char>(kStr1), reinterpret_cast<const char*>(d->DrvrName));
  RMCopyToStr(flat<char>(kStr2), reinterpret_cast<const char*>(d->DrvrDescript));
  RMCopyToStr(flat<char>(kStr3), reinterpret_cast<const char*>(d->VendorName));
  // The caller's string pointers are flat and mean nothing to the 16-bit side, so the copies' far
  // addresses take their place and only the fields from MajorVer on are copied over.
  s->DrvrName = far_str(kStr1);
  s->DrvrDescript = far_str(kStr2);
  s->VendorName = far_str(kStr3);
  copy_tail(s, d, __builtin_offsetof(DRIVERSTRUCT, MajorVer), sizeof *d);
  u32 rc = RM32CreateDriverASM();
  // The result is read back through the area, and *handle changes only on success. Without a
  // Resource Manager it receives QV_RM_NO_HANDLE.
  if (rc == 0) *handle = *flat<u32>(kHDriver);
  return rc;
}

u32 RM32DestroyDriver(u32 driver) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  *flat<u32>(kHDriver) = driver;
  return RM32DestroyDriverASM();
}

u32 RM32CreateAdapter(u32 driver, u32* handle, const ADAPTERSTRUCT* a, u32 device, const void* resources) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  auto* s = flat<ADAPTERSTRUCT>(kAdapterStruct);
  *flat<u32>(kHDriver) = driver;
  *flat<u32>(kHDevice) = device;
  RMCopyToStr(flat<char>(kStr1), reinterpret_cast<const char*>(a->AdaptDescriptName));
  s->AdaptDescriptName = far_str(kStr1);
  copy_tail(s, a, __builtin_offsetof(ADAPTERSTRUCT, AdaptFlags), sizeof *a);
  RMCopyAdjunctList(reinterpret_cast<const ADJUNCT*>(a->pAdjunctList));
  // Set after copy_tail(), so the caller's flat list pointer cannot end up in the structure that
  // is sent.
  s->pAdjunctList = areas[kAdjunctBuffer].far16;
  RMCopyResourceList(resources);
  u32 rc = RM32CreateAdapterASM();
  if (rc == 0) *handle = *flat<u32>(kHAdapter);
  return rc;
}

u32 RM32DestroyAdapter(u32 driver, u32 adapter) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  *flat<u32>(kHDriver) = driver;
  *flat<u32>(kHAdapter) = adapter;
  return RM32DestroyAdapterASM();
}

u32 RM32CreateDevice(u32 driver, u32* handle, const DEVICESTRUCT* d, u32 adapter, const void* resources) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  auto* s = flat<DEVICESTRUCT>(kDeviceStruct);
  *flat<u32>(kHDriver) = driver;
  *flat<u32>(kHAdapter) = adapter;
  RMCopyToStr(flat<char>(kStr1), reinterpret_cast<const char*>(d->DevDescriptName));
  s->DevDescriptName = far_str(kStr1);
  copy_tail(s, d, __builtin_offsetof(DEVICESTRUCT, DevFlags), sizeof *d);
  RMCopyAdjunctList(reinterpret_cast<const ADJUNCT*>(d->pAdjunctList));
  s->pAdjunctList = areas[kAdjunctBuffer].far16;
  RMCopyResourceList(resources);
  u32 rc = RM32CreateDeviceASM();
  if (rc == 0) *handle = *flat<u32>(kHDevice);
  return rc;
}

u32 RM32DestroyDevice(u32 driver, u32 device) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  *flat<u32>(kHDriver) = driver;
  *flat<u32>(kHDevice) = device;
  return RM32DestroyDeviceASM();
}

u32 RM32AllocResource(u32 driver, u32* handle, const RESOURCESTRUCT* r) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  *flat<u32>(kHDriver) = driver;
  // Copied from offset 0, unlike the other structures: no pointer in it is replaced.
  copy_tail(flat<RESOURCESTRUCT>(kResourceStruct), r, 0, sizeof *r);
  u32 rc = RM32AllocResourceASM();
  if (rc == 0) *handle = *flat<u32>(kHResource);
  return rc;
}

u32 RM32DeallocResource(u32 driver, u32 resource) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  *flat<u32>(kHDriver) = driver;
  *flat<u32>(kHResource) = resource;
  return RM32DeallocResourceASM();
}

// QV_request_region() passes action 0 after allocating a resource, and QV_release_region() passes
// 1 before deallocating it.
u32 RM32ModifyResources(u32 driver, u32 adapter, u32 action, u32 resource) {
  if (!dorm) return 0;
  if (!areas_ready()) return RMRC_NO_AREAS;
  *flat<u32>(kHDriver) = driver;
  *flat<u32>(kHAdapter) = adapter;
  *flat<u32>(kModifyAction) = action;
  *flat<u32>(kHResource) = resource;
  return RM32ModifyResourcesASM();
}

// The strings may be flat literals, as RM32CreateDriver() copies them. The driver type and subtype
// stay 0 for the caller to fill in.
void QV_init_driver_struct(DRIVERSTRUCT* d) {
  memset(d, 0, sizeof *d);
  d->DrvrName = reinterpret_cast<u32>("TAVRO32.SYS");
  d->DrvrDescript = reinterpret_cast<u32>("Linux driver");
  d->VendorName = reinterpret_cast<u32>(kVendor);
  d->MajorVer = 0;
  d->MinorVer = 9;
  d->Date.Year = (u16)qv_BuildYear;
  d->Date.Month = (u8)qv_BuildMonth;
  d->Date.Day = (u8)qv_BuildDay;
}

u32 QV_initResourceManager(void) {
  // Done even when nothing is registered below, because the RM32 calls refuse to work until the
  // areas are converted.
  convert_areas();
  // With dorm zero the code goes on, but RM32CreateDriver() then returns 0 itself and hDriver
  // stays unchanged.
  if (!doqvdevtree && dorm) return 0;
  DRIVERSTRUCT d;
  QV_init_driver_struct(&d);
  d.DrvrDescript = reinterpret_cast<u32>(kDescription);
  d.DrvrType = 7;
  d.DrvrSubType = 2;
  return RM32CreateDriver(&d, &hDriver);
}

// Can be called again after a failure: a handle already obtained is kept, so if only the device
// failed, the next call creates just the device. The adapter comes first because the device is
// created under its handle.
u32 QV_create_pci_adapter(void) {
  if (!doqvdevtree || !dorm) return 0;
  if (!hPCIAdap) {
    struct {
      ADJUNCT head;
      u8 data[17];
    } __packed adjunct = {{0, 25, 2}, {}};
    static_assert(sizeof adjunct == 25);
    ADAPTERSTRUCT a = {};
    a.AdaptDescriptName = reinterpret_cast<u32>("Linux PCI bus");
    a.SubType = 0x80;
    a.InterfaceType = 1;
    a.HostBusType = 4;
    a.HostBusWidth = 0x30;
    a.pAdjunctList = reinterpret_cast<u32>(&adjunct);
    u32 rc = RM32CreateAdapter(hDriver, &hPCIAdap, &a, 0, nullptr);
    if (rc) return rc;
  }
  if (!hPCIDev) {
    DEVICESTRUCT d = {};
    d.DevDescriptName = reinterpret_cast<u32>("Linux PCI device tree");
    d.DevFlags = 2;
    d.DevType = 0xFFFF;
    return RM32CreateDevice(hDriver, &hPCIDev, &d, hPCIAdap, nullptr);
  }
  return 0;
}

u32 QV_request_region(qv_rm_region* region, u32 start, u32 length) {
  // A region that already holds a resource is left alone and counts as success, so a repeated
  // request allocates nothing.
  if (!doqvdevtree || !dorm || region->hResource) return 0;
  if (!region->hDriver) region->hDriver = hDriver;
  if (!region->hAdapter) region->hAdapter = hMEMAdap;
  RESOURCESTRUCT mem = {};
  const RESOURCESTRUCT* r = region->resource;
  // start and length matter only when the region brings no resource description of its own;
  // otherwise they are ignored.
  if (!r) {
    mem.ResourceType = RS_TYPE_MEM;
    mem.MEMResource.MemBase = start;
    mem.MEMResource.MemSize = length;
    mem.MEMResource.MemFlags = 1;
    r = &mem;
  }
  u32 resource = 0;
  u32 rc = RM32AllocResource(region->hDriver, &resource, r);
  // region->hResource is still zero here, so a later request tries the allocation again.
  if (rc) return rc;
  region->hResource = resource;
  return RM32ModifyResources(region->hDriver, region->hAdapter, 0, region->hResource);
}

u32 QV_release_region(qv_rm_region* region) {
  if (!doqvdevtree || !dorm) return 0;
  u32 rc = RM32ModifyResources(region->hDriver, region->hAdapter, 1, region->hResource);
  // The resource is given back only after the modify call has succeeded; otherwise that call's
  // code is returned and the resource stays allocated.
  if (rc == 0) rc = RM32DeallocResource(region->hDriver, region->hResource);
  region->hAdapter = 0;
  return rc;
}

// These eight register nothing and report success.
int QV_pci_name_device(void) { return 0; }
int QV_pci_register_driver(void) { return 0; }
int QV_pci_unregister_driver(void) { return 0; }
int QV_pci_announce_device(void) { return 0; }
int QV_i2c_add_driver(void) { return 0; }
int QV_i2c_del_driver(void) { return 0; }
int QV_request_irq(void) { return 0; }
int QV_free_irq(void) { return 0; }

}  // namespace tavro
