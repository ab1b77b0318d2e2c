// The entropy pools: sources that feed them (interrupt lines that ask for it, disks, the
// keyboard and mouse hooks), the random bytes taken from them, and the devices 1:8 and 1:9.
#pragma once
#include "linux/types.h"

namespace tavro {

struct file_operations;
struct gendisk;
struct ctl_table;

// Prepares the per-line timing state of a line that samples randomness.
void rand_initialize_irq(int irq);
// Feeds the pool with the timing of an interrupt of the line.
void add_interrupt_randomness(int irq);
// Gives the disk its timing state (random), when memory allows; feeds the pool with the
// timing of its requests.
void rand_initialize_disk(gendisk* disk);
void add_disk_randomness(gendisk* disk);
void add_keyboard_randomness(unsigned char scancode);
void add_mouse_randomness(u32 mouse_data);
// Queues a sample of two words with its credit in bits; nothing before the pools exist.
void batch_entropy_store(u32 a, u32 b, int num);

void get_random_bytes(void* buf, int nbytes);
// 16 random bytes as a version-4 identifier of the DCE variant.
void generate_random_uuid(unsigned char uuid_out[16]);
u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport);
u32 secure_ip_id(u32 daddr);

extern file_operations random_fops, urandom_fops;
// The sysctl directory "random" of the kernel table.
extern ctl_table random_table[];

// Ioctls of 1:8 and 1:9.
constexpr unsigned int RNDGETENTCNT = 0x80045200, RNDADDTOENTCNT = 0x40045201, RNDGETPOOL = 0x80085202,
                       RNDADDENTROPY = 0x40085203, RNDZAPENTCNT = 0x5204, RNDCLEARPOOL = 0x5206;

}  // namespace tavro
