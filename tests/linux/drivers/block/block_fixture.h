// The block layer's machine: the disks' machine (with the bio pools) and the in-test RAM disk
// made around a test's body.
#pragma once
#include <functional>

// The machine's headers first: the Linux headers define `current`.
#include "tests/linux/fs/disks_fixture.h"
#include "tests/linux/drivers/block/ramdisk.h"

#include "linux/fs.h"
#include "linux/kdev_t.h"

namespace blocktest {

using namespace tavro;

class BlockLayer : public disks::Disks {
 protected:
  // The RAM disk made with the limits (backed by the image when one is named), body run with
  // its whole device open, then torn down.
  void with_disk(const tmrd::Limits& limits, const std::function<void(block_device*)>& body, u32 capacity = 128,
                 const char* image = nullptr) {
    run([&] {
      if (tmrd::setup(capacity, limits, image)) {
        tmrd::teardown();
        return;
      }
      block_device* bdev = bdget(MKDEV((u32)tmrd::rd.major, 0));
      if (!blkdev_get(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0)) {
        body(bdev);
        blkdev_put(bdev);
      }
      tmrd::teardown();
    });
  }
};

}  // namespace blocktest
