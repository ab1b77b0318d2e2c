// ld_fw_class: firmware loading. A request is a class device of "firmware" named after the
// device's bus_id, with the files "loading" and "data": a program writes 1 to "loading", the
// image into "data" and 0 to "loading", and the request returns the image. No program is
// started for it (hot-plug events are never sent): one must find the request by itself before
// the class's timeout aborts it.
#include "linux/firmware.h"

#include "asm/bitops.h"
#include "asm/errno.h"
#include "asm/param.h"
#include "asm/semaphore.h"
#include "linux/init.h"
#include "linux/jiffies.h"
#include "linux/kernel.h"
#include "linux/kobject.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "linux/vmalloc.h"

namespace tavro {

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr const char kModule[] = "ld_fw_class";
constexpr u32 kGrowth = 4096;
// The largest image a request takes: an offset past it cannot be allocated.
constexpr u64 kLargestImage = 0x7FFFFFFF;
constexpr int kHotplugBufferMin = 40;

// Seconds a request waits for its program; 0: for ever.
s32 fw_timeout_secs = 10;
// Orders the loading state's changes, the data's reads and writes and the final hand-over.
DECLARE_MUTEX(fw_data_sem);

class_device* of_kobj(kobject* kobj) {
  return reinterpret_cast<class_device*>(reinterpret_cast<char*>(kobj) - __builtin_offsetof(class_device, kobj));
}
fw_request* request_of(class_device* cd) { return static_cast<fw_request*>(cd->class_data); }

void fw_class_dev_release(class_device* cd) {
  kfree(cd->class_data);
  kfree(cd);
}

ssize_t timeout_show(class_*, char* buf) { return sprintf(buf, "%d\n", fw_timeout_secs); }
// Taken as written: a negative number is kept, and arms the timer in the past.
ssize_t timeout_store(class_*, const char* buf, size_t count) {
  fw_timeout_secs = (s32)simple_strtol(buf, nullptr, 10);
  return (ssize_t)count;
}
const class_attr class_attr_timeout = {{"timeout", nullptr, 0644}, timeout_show, timeout_store};

void fw_load_abort(fw_request* req) {
  set_bit(FW_STATUS_ABORT, &req->status);
  complete(&req->done);
}
void fw_timeout(u32 data) { fw_load_abort(reinterpret_cast<fw_request*>(data)); }

ssize_t loading_show(class_device* cd, char* buf) {
  return sprintf(buf, "%d\n", test_bit(FW_STATUS_LOADING, &request_of(cd)->status));
}

// The written count for every value while the request is open; after it ended there is no
// image to start over: -ENODEV.
ssize_t loading_store(class_device* cd, const char* buf, size_t count) {
  fw_request* req = request_of(cd);
  int loading = (int)simple_strtol(buf, nullptr, 10);
  ssize_t answer = (ssize_t)count;
  down(&fw_data_sem);
  if (test_bit(FW_STATUS_DONE, &req->status)) {
    answer = -ENODEV;
  } else if (loading == 1) {
    vfree(req->fw->data);
    req->fw->data = nullptr;
    req->fw->size = 0;
    req->buf_size = 0;
    set_bit(FW_STATUS_LOADING, &req->status);
  } else if (loading == 0 && test_bit(FW_STATUS_LOADING, &req->status)) {
    complete(&req->done);
    clear_bit(FW_STATUS_LOADING, &req->status);
  } else if (loading == -1) {
    fw_load_abort(req);
  } else {
    printk(KERN_ERR "%s: unexpected value (%d)\n", "firmware_loading_store", loading);
    fw_load_abort(req);
  }
  up(&fw_data_sem);
  return answer;
}
const class_dev_attr class_device_attr_loading = {{"loading", nullptr, 0644}, loading_show, loading_store};

ssize_t data_read(kobject* kobj, char* buf, loff_t offset, size_t count) {
  fw_request* req = request_of(of_kobj(kobj));
  ssize_t answer = -ENODEV;
  down(&fw_data_sem);
  if (!test_bit(FW_STATUS_DONE, &req->status)) {
    fw_image* fw = req->fw;
    answer = 0;
    if ((u64)offset < fw->size) {
      u32 left = fw->size - (u32)offset;
      if (count > left) count = left;
      memcpy(buf, fw->data + offset, count);
      answer = (ssize_t)count;
    }
  }
  up(&fw_data_sem);
  return answer;
}

// Room for `needed` bytes: the smallest multiple of a page that holds them, what the image had
// copied over and the rest zero, so that a gap before a write reads as zeros. 0, or -ENOMEM
// with the request aborted. fw_data_sem held.
int fw_realloc_buffer(fw_request* req, u64 needed) {
  u64 size = (needed + kGrowth - 1) / kGrowth * kGrowth;
  u8* data = size <= kLargestImage ? static_cast<u8*>(vmalloc((unsigned long)size)) : nullptr;
  if (!data) {
    printk(KERN_ERR "%s: unable to alloc buffer\n", "fw_realloc_buffer");
    fw_load_abort(req);
    return -ENOMEM;
  }
  fw_image* fw = req->fw;
  memcpy(data, fw->data, fw->size);
  memset(data + fw->size, 0, (u32)size - fw->size);
  vfree(fw->data);
  fw->data = data;
  req->buf_size = (u32)size;
  return 0;
}

ssize_t data_write(kobject* kobj, char* buf, loff_t offset, size_t count) {
  fw_request* req = request_of(of_kobj(kobj));
  ssize_t answer = -ENODEV;
  down(&fw_data_sem);
  if (!test_bit(FW_STATUS_DONE, &req->status)) {
    u64 end = (u64)offset + count;
    answer = end > req->buf_size ? fw_realloc_buffer(req, end) : 0;
    if (!answer) {
      fw_image* fw = req->fw;
      memcpy(fw->data + offset, buf, count);
      if (end > fw->size) fw->size = (u32)end;
      answer = (ssize_t)count;
    }
  }
  up(&fw_data_sem);
  return answer;
}

const binary_attribute fw_attr_data_tmpl = {{"data", nullptr, 0644}, 0, data_read, data_write};

int fw_register_class_device(class_device** class_dev_p, const char* fw_name, device* dev) {
  auto* req = static_cast<fw_request*>(kmalloc(sizeof(fw_request), GFP_KERNEL));
  auto* cd = static_cast<class_device*>(kmalloc(sizeof(class_device), GFP_KERNEL));
  *class_dev_p = nullptr;
  if (!req || !cd) {
    printk(KERN_ERR "%s: kmalloc failed\n", "fw_register_class_device");
    kfree(req);
    kfree(cd);
    return -ENOMEM;
  }
  memset(req, 0, sizeof *req);
  memset(cd, 0, sizeof *cd);
  init_completion(&req->done);
  req->data_attr = fw_attr_data_tmpl;
  strlcpy(req->name_buf, fw_name, sizeof req->name_buf);
  init_timer(&req->timeout);
  req->timeout.function = fw_timeout;
  req->timeout.data = reinterpret_cast<u32>(req);
  strlcpy(cd->class_id, dev->bus_id, BUS_ID_SIZE);
  cd->dev = dev;
  cd->class_ = &firmware_class;
  cd->class_data = req;
  int error = class_device_register(cd);
  if (error) {
    printk(KERN_ERR "%s: class_device_register failed\n", "fw_register_class_device");
    kfree(req);
    kfree(cd);
    return error;
  }
  *class_dev_p = cd;
  return 0;
}

int fw_setup_class_device(fw_image* fw, class_device** class_dev_p, const char* fw_name, device* dev) {
  class_device* cd;
  int error = fw_register_class_device(&cd, fw_name, dev);
  if (error) return error;
  fw_request* req = request_of(cd);
  req->fw = fw;
  error = sysfs_create_bin_file(&cd->kobj, &req->data_attr);
  if (error) {
    printk(KERN_ERR "%s: sysfs_create_bin_file failed\n", "fw_setup_class_device");
    class_device_unregister(cd);
    return error;
  }
  error = class_device_create_file(cd, &class_device_attr_loading);
  if (error) {
    printk(KERN_ERR "%s: class_device_create_file failed\n", "fw_setup_class_device");
    class_device_unregister(cd);
    return error;
  }
  set_bit(FW_STATUS_READY, &req->status);
  *class_dev_p = cd;
  return 0;
}

int request_firmware_work_func(void* arg) {
  auto* job = static_cast<fw_async_job*>(arg);
  if (!job) {
    QV_WARN("request_firmware_work_func", kModule, __LINE__);
    return 0;
  }
  daemonize("%s/%s", "firmware", job->name);
  const fw_image* fw;
  request_firmware(&fw, job->name, job->dev);
  job->cont(fw, job->context);
  release_firmware(fw);
  module_put(job->mod);
  kfree(job);
  return 0;
}

int firmware_class_init(void) {
  int error = class_register(&firmware_class);
  if (error) {
    printk(KERN_ERR "%s: class_register failed\n", "firmware_class_init");
    return error;
  }
  error = class_create_file(&firmware_class, &class_attr_timeout);
  if (error) {
    printk(KERN_ERR "%s: class_create_file failed\n", "firmware_class_init");
    class_unregister(&firmware_class);
  }
  return error;
}

void firmware_class_exit(void) { class_unregister(&firmware_class); }

}  // namespace

__initcall(firmware_class_init);
module_exit(firmware_class_exit);

int firmware_class_hotplug(class_device* cd, char** envp, int num_envp, char* buffer, int buffer_size) {
  fw_request* req = request_of(cd);
  if (!test_bit(FW_STATUS_READY, &req->status)) return -ENODEV;
  if (buffer_size < kHotplugBufferMin || num_envp < 2) return -ENOMEM;
  int len = snprintf(buffer, (size_t)buffer_size, "FIRMWARE=%s", req->name_buf);
  if (len >= buffer_size) return -ENOMEM;
  envp[0] = buffer;
  envp[1] = nullptr;
  return 0;
}

struct class_ firmware_class = {.name = "firmware", .hotplug = firmware_class_hotplug, .release = fw_class_dev_release};
EXPORT_SYMBOL(firmware_class);

int request_firmware(const fw_image** result, const char* name, device* dev) {
  if (!result) return -EINVAL;
  *result = nullptr;
  // The class device is named after the device: without one there is nothing to name it.
  if (!dev) return -EINVAL;
  auto* fw = static_cast<fw_image*>(kmalloc(sizeof(fw_image), GFP_KERNEL));
  if (!fw) {
    printk(KERN_ERR "%s: kmalloc(struct firmware) failed\n", "request_firmware");
    return -ENOMEM;
  }
  memset(fw, 0, sizeof *fw);
  class_device* cd;
  int error = fw_setup_class_device(fw, &cd, name, dev);
  if (error) {
    kfree(fw);
    return error;
  }
  fw_request* req = request_of(cd);
  if (fw_timeout_secs) mod_timer(&req->timeout, jiffies + (unsigned long)(fw_timeout_secs * (long)HZ));
  kobject_hotplug("add", &cd->kobj);
  wait_for_completion(&req->done);
  set_bit(FW_STATUS_DONE, &req->status);
  del_timer_sync(&req->timeout);

  down(&fw_data_sem);
  if (!fw->size || test_bit(FW_STATUS_ABORT, &req->status)) {
    release_firmware(fw);
    error = -ENOENT;
  } else {
    *result = fw;
  }
  req->fw = nullptr;
  up(&fw_data_sem);
  // Also after a failure: a class device left behind would refuse every later request of the
  // same device.
  class_device_unregister(cd);
  return error;
}
EXPORT_SYMBOL(request_firmware);

void release_firmware(const fw_image* fw) {
  if (!fw) return;
  vfree(fw->data);
  kfree(const_cast<fw_image*>(fw));
}
EXPORT_SYMBOL(release_firmware);

void register_firmware(const char*, const u8*, size_t) {}
EXPORT_SYMBOL(register_firmware);

int request_firmware_nowait(module* mod, const char* name, device* dev, void* context,
                            void (*cont)(const fw_image* fw, void* context)) {
  auto* job = static_cast<fw_async_job*>(kmalloc(sizeof(fw_async_job), GFP_ATOMIC));
  if (!job) return -ENOMEM;
  if (!try_module_get(mod)) {
    kfree(job);
    return -EFAULT;
  }
  memset(job, 0, sizeof *job);
  job->mod = mod;
  job->name = name;
  job->dev = dev;
  job->context = context;
  job->cont = cont;
  int pid = kernel_thread(request_firmware_work_func, job, CLONE_FS | CLONE_FILES);
  if (pid < 0) {
    // The job and the module's reference are the caller's no longer: nothing else frees them.
    cont(nullptr, context);
    module_put(mod);
    kfree(job);
    return pid;
  }
  return 0;
}
EXPORT_SYMBOL(request_firmware_nowait);

}  // namespace tavro
