/*
 * Builds empty tbfs images and reads images back, checking them on the way. The reader validates
 * the super block before using its numbers as offsets, then walks the root directory and the
 * inodes it names, claiming their blocks in one set. That set is finally compared with the bitmap.
 * A broken structure stops the walk with a message and leaves the files found so far, while a
 * bitmap mismatch only clears a flag.
 */
#include "tests/linux/fs/tbfs_image.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace tbfs {

namespace {

constexpr uint32_t kDirMode = 040755;

uint8_t* block_at(std::vector<uint8_t>& image, uint32_t bs, uint32_t n) { return image.data() + (size_t)n * bs; }
const uint8_t* block_at(const std::vector<uint8_t>& image, uint32_t bs, uint32_t n) {
  return image.data() + (size_t)n * bs;
}

// Does no bounds check: ino must be below kInodes and the table inside the image.
Inode inode_of(const std::vector<uint8_t>& image, uint32_t bs, uint32_t ino) {
  Inode i;
  std::memcpy(&i, block_at(image, bs, kInodeTable) + (size_t)ino * sizeof(Inode), sizeof i);
  return i;
}

// The image's reading, gathered while it is walked.
class Reader {
 public:
  Reader(const std::vector<uint8_t>& image, Reading* r) : image_(image), r_(r) {}

  bool run() {
    if (image_.size() < 512) return fail("shorter than a block");
    Super sb;
    std::memcpy(&sb, image_.data(), sizeof sb);
    if (sb.magic != kMagic) return fail("no tbfs super block");
    bs_ = sb.block_size;
    // The mask test rejects sizes that are no power of two: 1536 & 1535 is 1024.
    if (bs_ < 512 || bs_ > 4096 || (bs_ & (bs_ - 1))) return fail("block size " + std::to_string(bs_));
    // The product is 64-bit so that it cannot wrap. One bitmap block covers bs_ * 8 blocks, 4096
    // of them at 512 bytes.
    if ((uint64_t)sb.blocks * bs_ > image_.size() || sb.blocks > bs_ * 8) return fail("more blocks than the image");
    if (sb.inode_blocks != inode_blocks(bs_) || sb.first_data != kInodeTable + sb.inode_blocks ||
        sb.first_data >= sb.blocks)
      return fail("the table's place");
    blocks_ = sb.blocks;
    r_->block_size = bs_;
    r_->free_blocks = sb.free_blocks;
    for (uint32_t b = 0; b < sb.first_data; b++) taken_.insert(b);
    Inode root = inode_of(image_, bs_, kRootIno);
    if ((root.mode & 0170000) != 040000) return fail("the root is no directory");
    std::vector<uint8_t> dir;
    if (!contents(root, &dir)) return false;
    for (size_t at = 0; at + sizeof(DirEntry) <= dir.size(); at += sizeof(DirEntry)) {
      DirEntry e;
      std::memcpy(&e, dir.data() + at, sizeof e);
      // A free slot does not end the directory; later slots may be in use.
      if (!e.ino) continue;
      if (e.ino <= kRootIno || e.ino >= kInodes) return fail("entry of inode " + std::to_string(e.ino));
      // Forces an end to the name, which the image may lack.
      e.name[kNameMax] = 0;
      File f{e.name, e.ino, 0, {}};
      Inode i = inode_of(image_, bs_, e.ino);
      if ((i.mode & 0170000) != 0100000) return fail(f.name + " is no regular file");
      f.size = i.size;
      // A second entry for an inode that has blocks fails here, since they are already claimed.
      if (!contents(i, &f.bytes)) return false;
      r_->files.push_back(std::move(f));
    }
    r_->used.assign(taken_.begin(), taken_.end());
    const uint8_t* bitmap = block_at(image_, bs_, kBitmapBlock);
    r_->bitmap_matches = true;
    // Compares both ways, so a stray bit counts as much as a missing one. Block 10 is bit 2 of
    // byte 1.
    for (uint32_t b = 0; b < blocks_; b++)
      if (((bitmap[b / 8] >> (b % 8)) & 1) != (taken_.count(b) ? 1 : 0)) r_->bitmap_matches = false;
    return true;
  }

 private:
  bool fail(const std::string& why) {
    r_->error = why;
    return false;
  }
  // Marks a block the inodes use; each may be used once.
  bool take(uint32_t b) {
    // Also keeps the later copies inside the image, as blocks_ was checked against its size.
    if (b >= blocks_ || b < kInodeTable + inode_blocks(bs_)) return fail("block " + std::to_string(b) + " out of range");
    if (!taken_.insert(b).second) return fail("block " + std::to_string(b) + " used twice");
    return true;
  }
  bool contents(const Inode& i, std::vector<uint8_t>* out) {
    const uint32_t per_block = bs_ / 4;
    const uint64_t max = (uint64_t)(kDirect + per_block) * bs_;
    // Checked before the buffer is sized from it. At 512-byte blocks the limit is (10 + 128) * 512
    // = 70656.
    if (i.size > max) return fail("size " + std::to_string(i.size) + " past the mapping");
    out->assign((size_t)i.size, 0);
    std::vector<uint32_t> map(i.direct, i.direct + kDirect);
    if (i.indirect) {
      if (!take(i.indirect)) return false;
      const uint8_t* ind = block_at(image_, bs_, i.indirect);
      // Zeros are kept so that an index in map stays the file's block number: slot 2 is block 12.
      for (uint32_t k = 0; k < per_block; k++) {
        uint32_t b;
        std::memcpy(&b, ind + k * 4, 4);
        map.push_back(b);
      }
    }
    for (size_t n = 0; n < map.size(); n++) {
      if (!map[n]) continue;
      if (!take(map[n])) return false;
      uint64_t at = (uint64_t)n * bs_;
      if (at >= i.size) continue;  // allocated past the size: counted, not read
      // The last block may be partial: size 1124 at 512-byte blocks takes 100 bytes from block 2.
      size_t len = (size_t)std::min<uint64_t>(bs_, i.size - at);
      std::memcpy(out->data() + at, block_at(image_, bs_, map[n]), len);
    }
    return true;
  }

  const std::vector<uint8_t>& image_;
  Reading* r_;
  uint32_t bs_ = 0, blocks_ = 0;
  std::set<uint32_t> taken_;
};

}  // namespace

std::vector<uint8_t> format(uint32_t blocks, uint32_t block_size) {
  std::vector<uint8_t> image((size_t)blocks * block_size, 0);
  Super sb{kMagic, block_size, blocks, inode_blocks(block_size), kInodeTable + inode_blocks(block_size), 0};
  const uint32_t root_block = sb.first_data;
  // For 128 blocks of 1024 bytes the table takes 2, the root's block is 4 and 123 stay free.
  sb.free_blocks = blocks - (root_block + 1);
  std::memcpy(image.data(), &sb, sizeof sb);
  uint8_t* bitmap = block_at(image, block_size, kBitmapBlock);
  for (uint32_t b = 0; b <= root_block; b++) bitmap[b / 8] |= (uint8_t)(1u << (b % 8));
  Inode root{};
  root.mode = kDirMode;
  root.links = 2;
  // The root spans its whole block, so the reader visits every slot, 32 of them at 1024 bytes.
  root.size = block_size;
  root.direct[0] = root_block;
  std::memcpy(block_at(image, block_size, kInodeTable) + kRootIno * sizeof(Inode), &root, sizeof root);
  return image;
}

Reading read(const std::vector<uint8_t>& image) {
  Reading r;
  Reader(image, &r).run();
  return r;
}

}  // namespace tbfs
