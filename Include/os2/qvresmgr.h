// OS/2's Resource Manager, reached through the inter-driver entry of "RESMGR$ ": the driver
// registers itself there, and could register adapters, devices and memory resources. Its
// records are OS/2's layouts; the pointers in them are 16:16 where the Resource Manager reads
// them and flat where 32-bit callers hand them over.
#pragma once
#include "linux/types.h"

namespace tavro {

struct DATESTAMP {
  u16 Year;
  u8 Month;
  u8 Day;
} __packed;
static_assert(sizeof(DATESTAMP) == 4);

struct DRIVERSTRUCT {
  u32 DrvrName;  // pointers to texts
  u32 DrvrDescript;
  u32 VendorName;
  u8 MajorVer;
  u8 MinorVer;
  DATESTAMP Date;
  u16 DrvrFlags;
  u16 DrvrType;
  u16 DrvrSubType;
  u32 DrvrCallback;
} __packed;
static_assert(sizeof(DRIVERSTRUCT) == 28);
static_assert(__builtin_offsetof(DRIVERSTRUCT, Date) == 14);
static_assert(__builtin_offsetof(DRIVERSTRUCT, DrvrType) == 20);

struct ADAPTERSTRUCT {
  u32 AdaptDescriptName;
  u16 AdaptFlags;
  u16 BaseType;
  u16 SubType;
  u16 InterfaceType;
  u16 HostBusType;
  u16 HostBusWidth;
  u32 pAdjunctList;
  u32 Reserved;
} __packed;
static_assert(sizeof(ADAPTERSTRUCT) == 24);

struct DEVICESTRUCT {
  u32 DevDescriptName;
  u16 DevFlags;
  u16 DevType;
  u32 pAdjunctList;
} __packed;
static_assert(sizeof(DEVICESTRUCT) == 12);

struct MEMRESOURCE {
  u32 MemBase;
  u32 MemSize;
  u16 MemFlags;
  u16 ReservedAlign;
} __packed;
static_assert(sizeof(MEMRESOURCE) == 12);

struct RESOURCESTRUCT {
  u32 ResourceType;  // RS_TYPE_*
  union {
    MEMRESOURCE MEMResource;
    u8 raw[12];  // the I/O, IRQ, DMA and timer forms
  };
  u32 Reserved;
} __packed;
static_assert(sizeof(RESOURCESTRUCT) == 20);

struct ADJUNCT {
  u32 pNextAdj;
  u16 AdjLength;  // of the whole adjunct, this header included
  u16 AdjType;
} __packed;
static_assert(sizeof(ADJUNCT) == 8);

constexpr u32 RS_TYPE_MEM = 3;
constexpr u32 QV_RM_NO_HANDLE = 0xFFFFFFFF;  // what a create answers without a Resource Manager

// Resource Manager function numbers of the inter-driver entry. The entry takes eax the
// function, ebx:ecx the linear address of its argument words (16:16 pointers and values in
// the order of each function's arguments); eax answers the result.
enum : u32 {
  RM_CREATE_DRIVER = 2,    // (DRIVERSTRUCT*, handle out)
  RM_DESTROY_DRIVER = 3,   // (driver)
  RM_CREATE_ADAPTER = 4,   // (driver, handle out, ADAPTERSTRUCT*, device, resource list*)
  RM_DESTROY_ADAPTER = 5,  // (driver, adapter)
  RM_CREATE_DEVICE = 6,    // (driver, handle out, DEVICESTRUCT*, adapter, resource list*)
  RM_DESTROY_DEVICE = 7,   // (driver, device)
  RM_ALLOC_RESOURCE = 8,   // (driver, handle out, RESOURCESTRUCT*)
  RM_DEALLOC_RESOURCE = 9, // (driver, resource)
  RM_MODIFY_RESOURCES = 0x1B,  // (driver, adapter, action, resource)
};

// RMFlags bits.
enum : u16 { RMF_ATTACHED = 0x1, RMF_ABSENT = 0x2, RMF_ATTACHED_TOO = 0x4 };

extern u32 dorm;  // register with the Resource Manager [1]
extern u32 hDriver, hPCIAdap, hPCIDev, hMEMAdap;
extern u16 RMFlags;

// A region the Linux side asks for: the resource is described here when none is given.
struct qv_rm_region {
  u32 hDriver;
  u32 hAdapter;
  u32 hResource;
  RESOURCESTRUCT* resource;
} __packed;

// Registers the driver (phase 5); its result is not examined by the caller.
u32 QV_initResourceManager(void);
void QV_init_driver_struct(DRIVERSTRUCT* d);

// Each answers the Resource Manager's result, 0 at once while dorm is 0.
u32 RM32CreateDriver(const DRIVERSTRUCT* d, u32* handle);
u32 RM32DestroyDriver(u32 driver);
u32 RM32CreateAdapter(u32 driver, u32* handle, const ADAPTERSTRUCT* a, u32 device, const void* resources);
u32 RM32DestroyAdapter(u32 driver, u32 adapter);
u32 RM32CreateDevice(u32 driver, u32* handle, const DEVICESTRUCT* d, u32 adapter, const void* resources);
u32 RM32DestroyDevice(u32 driver, u32 device);
u32 RM32AllocResource(u32 driver, u32* handle, const RESOURCESTRUCT* r);
u32 RM32DeallocResource(u32 driver, u32 resource);
u32 RM32ModifyResources(u32 driver, u32 adapter, u32 action, u32 resource);

u32 QV_create_pci_adapter(void);
u32 QV_request_region(qv_rm_region* region, u32 start, u32 length);
u32 QV_release_region(qv_rm_region* region);

int QV_pci_name_device(void);
int QV_pci_register_driver(void);
int QV_pci_unregister_driver(void);
int QV_pci_announce_device(void);
int QV_i2c_add_driver(void);
int QV_i2c_del_driver(void);
int QV_request_irq(void);
int QV_free_irq(void);

}  // namespace tavro
