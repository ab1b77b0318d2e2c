// OS/2's security-services helpers as the machine offers them to a driver: DevHlp 0x44 with
// the request code below fills the driver's table (version words, then ten entry addresses);
// each entry is a plain C function taking 32-bit arguments and answering an OS/2 result.
// Files opened here are system file numbers (16-bit, never 0) in the file layer's table
// kSystemFiles, sharing its share checks with every program's handles.
#pragma once
#include <cstdint>

namespace sim {

constexpr uint32_t kSecHlpExportTable = 0x48A78DF8;
constexpr uint16_t kSecHlpVersionMajor = 1, kSecHlpVersionMinor = 0;

struct SecHlpTable {
  uint16_t major, minor;
  uint32_t entry[10];  // read, write, open, close, size, change pointer, SF from SFN,
                       // find next, path from SFN, and one never called
} __attribute__((packed));
static_assert(sizeof(SecHlpTable) == 44);

// The table as DevHlp 0x44 hands it out.
SecHlpTable sechlp_table();

}  // namespace sim

extern "C" {
// Fifth argument of read and write: the absolute file position, or 0xFFFFFFFF for the file
// number's own pointer (which then moves on). The file number (16-bit, never 0) is stored
// as a 32-bit word.
uint32_t sim_sechlp_read(uint32_t sfn, uint32_t* count, void* buf, uint32_t reserved, uint32_t position);
uint32_t sim_sechlp_write(uint32_t sfn, uint32_t* count, const void* buf, uint32_t reserved, uint32_t position);
uint32_t sim_sechlp_open(const char* path, uint32_t* sfn, uint32_t flags, uint32_t mode);
uint32_t sim_sechlp_close(uint32_t sfn);
uint32_t sim_sechlp_qfilesize(uint32_t sfn, uint32_t* size);
uint32_t sim_sechlp_chgfileptr(uint32_t sfn, int32_t distance, uint32_t method, uint32_t* position);
uint32_t sim_sechlp_unsupported(uint32_t word);
}
