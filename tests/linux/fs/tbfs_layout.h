// The on-disk layout of "tbfs", the test file system of block-mapped files: shared by its
// driver side and by the host-side formatter and reader of its images. Types only, so that
// both freestanding and hosted code include it.
//
// Block 0 holds the super block, block 1 the bitmap of used blocks (bit n of byte n / 8 for
// block n), then the inode table (32 inodes of 64 bytes), then data. Inode 1 is the root, a
// flat directory of 32-byte entries; inode 0 is never used. A file maps 10 direct blocks and
// one indirect block of block numbers; 0 is a hole.
#pragma once
#include <stdint.h>

namespace tbfs {

constexpr uint32_t kMagic = 0x53464254;  // "TBFS"
constexpr uint32_t kInodes = 32;
constexpr uint32_t kDirect = 10;
constexpr uint32_t kRootIno = 1;
constexpr uint32_t kNameMax = 27;
constexpr uint32_t kSuperBlock = 0, kBitmapBlock = 1, kInodeTable = 2;

struct Super {
  uint32_t magic;
  uint32_t block_size;   // 512 to 4096, a power of two
  uint32_t blocks;       // of the image, at most block_size * 8
  uint32_t inode_blocks; // of the table, from block kInodeTable
  uint32_t first_data;   // the first block files may use
  uint32_t free_blocks;
} __attribute__((packed));
static_assert(sizeof(Super) == 24);

struct Inode {
  uint32_t mode;  // 0: free; S_IFREG or S_IFDIR with the permission bits
  uint32_t links;
  uint64_t size;
  uint32_t direct[kDirect];
  uint32_t indirect;
  uint32_t reserved;
} __attribute__((packed));
static_assert(sizeof(Inode) == 64);

struct DirEntry {
  uint32_t ino;  // 0: a free slot
  char name[kNameMax + 1];
} __attribute__((packed));
static_assert(sizeof(DirEntry) == 32);

constexpr uint32_t inode_blocks(uint32_t block_size) {
  return (kInodes * (uint32_t)sizeof(Inode) + block_size - 1) / block_size;
}

}  // namespace tbfs
