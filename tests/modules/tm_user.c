/* A module that links against tm_base and the kernel. Its variants (by define):
     TM_NAME            the module's name ("tm_user")
     TM_LICENSE         its licence text ("GPL"); TM_NO_LICENSE: none
     TM_USE_GPL         also calls tm_base's GPL-only export
     TM_PRINTK          also calls printk, which the kernel does not export
     TM_WEAK_MISSING    reads a weak symbol nobody exports
     TM_UNKNOWN_AFTER   also calls a function nobody exports
     TM_LONG_NAME       has a function whose name is 300 characters long */
#include "tm_module.h"

#ifndef TM_NAME
#define TM_NAME "tm_user"
#endif
#ifndef TM_LICENSE
#define TM_LICENSE "GPL"
#endif

int tm_add(int n);
int tm_gpl_add(int n);
int printk(const char *fmt, ...);
extern int tm_nobody_exports_this __attribute__((weak));
int tm_nobody_exports_that(void);

void *tm_block;
char tm_text[32];
int tm_weak_seen = -1;

#ifdef TM_LONG_NAME
#define TM_P2(a, b) a##b
#define TM_P(a, b) TM_P2(a, b)
#define TM_10 aaaaaaaaaa
#define TM_50 TM_P(TM_P(TM_P(TM_P(TM_10, TM_10), TM_10), TM_10), TM_10)
#define TM_300 TM_P(TM_P(TM_P(TM_P(TM_P(TM_50, TM_50), TM_50), TM_50), TM_50), TM_50)
int TM_300(int n) { return n + 1; }
unsigned long tm_long_address = (unsigned long)TM_300;
#endif

static int tm_user_init(void) {
  snprintf(tm_text, sizeof tm_text, "%lu", jiffies);
  tm_add(1);
#ifdef TM_USE_GPL
  tm_gpl_add(0);
#endif
#ifdef TM_PRINTK
  printk("never\n");
#endif
#ifdef TM_WEAK_MISSING
  tm_weak_seen = &tm_nobody_exports_this ? 1 : 0;
#endif
#ifdef TM_UNKNOWN_AFTER
  tm_nobody_exports_that();
#endif
  tm_block = __kmalloc(32, TM_GFP_KERNEL);
  return tm_block ? 0 : -12;
}

static void tm_user_exit(void) {
  tm_add(100);
  kfree(tm_block);
}

TM_THIS_MODULE(TM_NAME, tm_user_init, tm_user_exit);
#ifndef TM_NO_LICENSE
MODULE_LICENSE(TM_LICENSE);
#endif
MODULE_VERMAGIC(TM_VERMAGIC);
