// The host side of tbfs images: a fresh image reads as an empty root whose bitmap holds the
// metadata; files placed by hand (direct blocks, a hole, an indirect block) read back with
// their sizes and bytes; a bitmap or a mapping that disagrees is found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/linux/fs/tbfs_image.h"

namespace {

using namespace tbfs;

// Places a file as tbfs writes one: the inode, its root entry in slot `slot`, its blocks
// (0: a hole; the first past kDirect go through `indirect`) and their bits.
void place(std::vector<uint8_t>& image, uint32_t bs, uint32_t ino, uint32_t slot, const char* name,
           const std::vector<uint8_t>& bytes, const std::vector<uint32_t>& blocks, uint32_t indirect = 0) {
  auto mark = [&](uint32_t b) { image.at((size_t)kBitmapBlock * bs + b / 8) |= (uint8_t)(1u << (b % 8)); };
  Inode i{};
  i.mode = 0100644;
  i.links = 1;
  i.size = bytes.size();
  for (size_t n = 0; n < blocks.size(); n++) {
    if (!blocks[n]) continue;
    mark(blocks[n]);
    if (n < kDirect) {
      i.direct[n] = blocks[n];
    } else {
      std::memcpy(&image[(size_t)indirect * bs + (n - kDirect) * 4], &blocks[n], 4);
    }
    size_t at = n * bs, len = std::min<size_t>(bs, bytes.size() > at ? bytes.size() - at : 0);
    if ((size_t)(blocks[n] + 1) * bs <= image.size()) std::memcpy(&image[(size_t)blocks[n] * bs], bytes.data() + at, len);
  }
  if (indirect) {
    i.indirect = indirect;
    mark(indirect);
  }
  std::memcpy(&image[(size_t)kInodeTable * bs + ino * sizeof(Inode)], &i, sizeof i);
  Super sb;
  std::memcpy(&sb, image.data(), sizeof sb);
  DirEntry e{ino, {}};
  std::strncpy(e.name, name, kNameMax);
  std::memcpy(&image[(size_t)sb.first_data * bs + slot * sizeof(DirEntry)], &e, sizeof e);
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i * 13);
  return v;
}

class BlockSizes : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BlockSizes, AFreshImageIsAnEmptyRootWithItsMetadataMarked) {
  const uint32_t bs = GetParam();
  Reading r = read(format(128, bs));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.block_size, bs);
  EXPECT_TRUE(r.files.empty());
  const uint32_t first_data = kInodeTable + inode_blocks(bs);
  std::vector<uint32_t> meta;
  for (uint32_t b = 0; b <= first_data; b++) meta.push_back(b);
  EXPECT_EQ(r.used, meta) << "super block, bitmap, table and the root's block";
  EXPECT_TRUE(r.bitmap_matches);
  EXPECT_EQ(r.free_blocks, 128 - (first_data + 1));
}

TEST_P(BlockSizes, FilesReadBackWithTheirSizesHolesAndIndirectBlocks) {
  const uint32_t bs = GetParam();
  std::vector<uint8_t> image = format(128, bs);
  const uint32_t d = kInodeTable + inode_blocks(bs) + 1;  // the first block after the root's
  auto three = bytes_of(2 * bs + 100, 1);
  place(image, bs, 2, 0, "three", three, {d, d + 1, d + 2});
  // A hole in block 1, and a size inside block 2.
  auto holed = bytes_of(2 * bs + 7, 2);
  std::fill(holed.begin() + bs, holed.begin() + 2 * bs, 0);
  place(image, bs, 3, 1, "holed", holed, {d + 3, 0, d + 4});
  // Twelve blocks: the last two through the indirect block.
  auto big = bytes_of(12 * bs, 3);
  std::vector<uint32_t> map;
  for (uint32_t n = 0; n < 12; n++) map.push_back(d + 5 + n);
  place(image, bs, 4, 2, "big", big, map, d + 17);
  Reading r = read(image);
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].name, "three");
  EXPECT_EQ(r.files[0].size, three.size());
  EXPECT_EQ(r.files[0].bytes, three);
  EXPECT_EQ(r.files[1].bytes, holed);
  EXPECT_EQ(r.files[2].bytes, big);
  EXPECT_TRUE(r.bitmap_matches);
}

INSTANTIATE_TEST_SUITE_P(Tbfs, BlockSizes, ::testing::Values(512u, 1024u, 4096u));

TEST(TbfsImage, ADisagreeingBitmapOrMappingIsFound) {
  const uint32_t bs = 1024;
  std::vector<uint8_t> image = format(64, bs);
  const uint32_t d = kInodeTable + inode_blocks(bs) + 1;
  place(image, bs, 2, 0, "a", bytes_of(bs, 4), {d});
  std::vector<uint8_t> unmarked = image;
  unmarked[(size_t)kBitmapBlock * bs + d / 8] &= (uint8_t)~(1u << (d % 8));
  EXPECT_FALSE(read(unmarked).bitmap_matches) << "a used block without its bit";
  std::vector<uint8_t> stray = image;
  stray[(size_t)kBitmapBlock * bs + (d + 5) / 8] |= (uint8_t)(1u << ((d + 5) % 8));
  EXPECT_FALSE(read(stray).bitmap_matches) << "a bit without its block";
  std::vector<uint8_t> twice = image;
  place(twice, bs, 3, 1, "b", bytes_of(bs, 5), {d});
  EXPECT_EQ(read(twice).error, "block " + std::to_string(d) + " used twice");
  std::vector<uint8_t> outside = image;
  place(outside, bs, 3, 1, "c", bytes_of(10, 6), {70});
  EXPECT_EQ(read(outside).error, "block 70 out of range");
  std::vector<uint8_t> garbage(4096, 0xFF);
  EXPECT_EQ(read(garbage).error, "no tbfs super block");
}

}  // namespace
