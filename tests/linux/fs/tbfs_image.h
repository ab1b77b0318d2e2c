// Host side of tbfs images (tests/linux/fs/tbfs_layout.h): a formatter, and a reader that
// finds every file of the root with its size and bytes and checks the bitmap against the
// blocks the inodes use. Hosted code; never on a driver stack.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/linux/fs/tbfs_layout.h"

namespace tbfs {

// An image of `blocks` blocks: the super block, the bitmap with the blocks of the metadata and
// of the root's one directory block, the inode table with the root, and zeros.
std::vector<uint8_t> format(uint32_t blocks, uint32_t block_size);

struct File {
  std::string name;
  uint32_t ino;
  uint64_t size;
  std::vector<uint8_t> bytes;  // size bytes, holes as zeros
};

struct Reading {
  std::string error;  // empty when the image reads as a whole
  uint32_t block_size = 0;
  std::vector<File> files;
  std::vector<uint32_t> used;  // blocks the metadata and the inodes take, each once, in order
  bool bitmap_matches = false;  // the bitmap marks exactly `used`
  uint32_t free_blocks = 0;     // as the super block says
};
Reading read(const std::vector<uint8_t>& image);

}  // namespace tbfs
