// Firmware loading: a driver asks for an image by name, and a program supplies it through the
// class device firmware/<bus_id> in sysfs (files "loading" and "data").
#pragma once
#include "linux/completion.h"
#include "linux/device.h"
#include "linux/sysfs.h"
#include "linux/timer.h"

namespace tavro {

struct fw_image {
  u32 size;
  u8* data;  // from vmalloc
} __packed;
static_assert(sizeof(fw_image) == 8);

// Bits of fw_request::status.
constexpr int FW_STATUS_LOADING = 0;
constexpr int FW_STATUS_DONE = 1;
constexpr int FW_STATUS_ABORT = 2;
constexpr int FW_STATUS_READY = 3;

// One pending request: the class device's class data.
struct fw_request {
  char name_buf[30];  // the name asked for, cut to 29
  completion done;    // loading ended or was aborted
  binary_attribute data_attr;
  fw_image* fw;       // null once the request finished
  u32 status;
  u32 buf_size;       // bytes allocated behind fw->data
  timer_list timeout;
} __packed;
static_assert(sizeof(fw_request) == 112);

struct fw_async_job {
  u8 work[56];  // a work item's room, unused: the job runs on a thread of its own
  module* mod;
  const char* name;
  device* dev;
  void* context;
  void (*cont)(const fw_image* fw, void* context);
} __packed;
static_assert(sizeof(fw_async_job) == 76);

extern struct class_ firmware_class;

// 0 with the image in *result, or -EINVAL, -ENOMEM, -ENOENT (nobody served it in time, it was
// aborted or empty) or the class device's error, with *result null. Sleeps until served.
int request_firmware(const fw_image** result, const char* name, device* dev);
// The same on a kernel thread "firmware/<name>", which calls cont with the image (null on
// failure) and context and then releases it: 0, or the error (cont was then called with null).
int request_firmware_nowait(module* module, const char* name, device* dev, void* context,
                            void (*cont)(const fw_image* fw, void* context));
void release_firmware(const fw_image* fw);
// Built-in images are not kept: nothing.
void register_firmware(const char* name, const u8* data, size_t size);
// The class's hot-plug variables for one request (called directly: no event is sent).
int firmware_class_hotplug(class_device* dev, char** envp, int num_envp, char* buffer, int buffer_size);

}  // namespace tavro
