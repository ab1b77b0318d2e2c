// The register entries behind the fast paths: they take their word in %eax and must give
// every other register back unchanged, since the fast paths tell the compiler nothing is
// clobbered there.
#include <gtest/gtest.h>

#include <cstdint>

#include "asm/semaphore.h"
#include "asm/spinlock.h"
#include "os2/cpu.h"

namespace {

// What the probe saw after the entry returned.
struct Registers {
  uint32_t eax, ebx, ecx, edx, esi, edi;
  int32_t esp_from_ebp;  // -16 when the stack came back balanced
};

}  // namespace

// probe_register_entry(entry, eax, out): loads known values into every general register,
// calls the entry with %eax as given, and stores what the registers hold afterwards.
extern "C" void probe_register_entry(void (*entry)(void), uint32_t eax, Registers* out);
asm(R"(
	.text
	.globl	probe_register_entry
	.type	probe_register_entry, @function
probe_register_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	pushl	8(%ebp)
	movl	12(%ebp), %eax
	movl	$0x11111111, %ebx
	movl	$0x22222222, %ecx
	movl	$0x33333333, %edx
	movl	$0x44444444, %esi
	movl	$0x55555555, %edi
	call	*-16(%ebp)
	pushl	%edi
	movl	16(%ebp), %edi
	movl	%eax, 0(%edi)
	movl	%ebx, 4(%edi)
	movl	%ecx, 8(%edi)
	movl	%edx, 12(%edi)
	movl	%esi, 16(%edi)
	popl	%eax
	movl	%eax, 20(%edi)
	movl	%esp, %eax
	subl	%ebp, %eax
	movl	%eax, 24(%edi)
	leal	-12(%ebp), %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	probe_register_entry, . - probe_register_entry
)");

namespace {

uint32_t fake_flags = tavro::X86_EFLAGS_IF;
void fake_cli() { fake_flags &= ~tavro::X86_EFLAGS_IF; }
uint32_t fake_save_flags() { return fake_flags; }
void fake_restore_flags(uint32_t f) { fake_flags = f; }

TEST(RegisterEntry, EntriesKeepEveryRegisterButTheirAnswer) {
  tavro::qvimp_cpu_cli.address = reinterpret_cast<uint32_t>(&fake_cli);
  tavro::qvimp_cpu_saveflags.address = reinterpret_cast<uint32_t>(&fake_save_flags);
  tavro::qvimp_cpu_restoreflags.address = reinterpret_cast<uint32_t>(&fake_restore_flags);

  // Each word is in the state its fast path leaves it in just before the call, in a case
  // where the entry returns without waiting.
  tavro::semaphore tried;
  tavro::sema_init(&tried, -1);  // a trylock on a taken semaphore
  tavro::semaphore woken;
  tavro::sema_init(&woken, 0);   // an up that found a waiter
  tavro::rwlock_t read{tavro::RW_LOCK_BIAS - 1};  // the writer left before the retry
  tavro::rwlock_t write{0};                        // the reader left before the retry

  struct Case {
    const char* name;
    void (*entry)(void);
    void* word;
    bool answers;
    uint32_t answer;
    uint32_t word_after;
  } const cases[] = {
      {"__down_failed_trylock", __down_failed_trylock, &tried, true, 1, 0},
      {"__up_wakeup", __up_wakeup, &woken, false, 0, 0},
      {"__read_lock_failed", __read_lock_failed, &read, false, 0, tavro::RW_LOCK_BIAS - 1},
      {"__write_lock_failed", __write_lock_failed, &write, false, 0, 0},
  };
  for (const Case& c : cases) {
    Registers r{};
    uint32_t eax = reinterpret_cast<uint32_t>(c.word);
    probe_register_entry(c.entry, eax, &r);
    EXPECT_EQ(r.eax, c.answers ? c.answer : eax) << c.name;
    EXPECT_EQ(r.ebx, 0x11111111u) << c.name;
    EXPECT_EQ(r.ecx, 0x22222222u) << c.name;
    EXPECT_EQ(r.edx, 0x33333333u) << c.name;
    EXPECT_EQ(r.esi, 0x44444444u) << c.name;
    EXPECT_EQ(r.edi, 0x55555555u) << c.name;
    EXPECT_EQ(r.esp_from_ebp, -16) << c.name;
    EXPECT_EQ(*static_cast<uint32_t*>(c.word), c.word_after) << c.name;
  }
}

}  // namespace
