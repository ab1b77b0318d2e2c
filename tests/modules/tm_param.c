/* A module with parameters. Variants (by define):
     TM_NAME       the module's name ("tm_param")
     TM_OBSOLETE   obsolete parameters: tm_values "1-4i", tm_pair "2-4i", tm_word "1-2c8",
                   tm_byte "b"
     TM_NEW        a new-style int parameter tm_level
   init copies what it finds into the tm_seen_ variables. */
#include "tm_module.h"

#ifndef TM_NAME
#define TM_NAME "tm_param"
#endif

int tm_values[4];
int tm_pair[4];
char tm_word[2][8];
signed char tm_byte;
int tm_level = -1;

int tm_seen_level = -2;
int tm_seen_values[4];

#ifdef TM_OBSOLETE
MODULE_PARM(tm_values, "1-4i");
MODULE_PARM(tm_pair, "2-4i");
MODULE_PARM(tm_word, "1-2c8");
MODULE_PARM(tm_byte, "b");
#endif
#ifdef TM_NEW
module_param_int(tm_level);
#endif

static int tm_param_init(void) {
  int i;
  tm_seen_level = tm_level;
  for (i = 0; i < 4; i++) tm_seen_values[i] = tm_values[i];
  return 0;
}

static void tm_param_exit(void) {}

TM_THIS_MODULE(TM_NAME, tm_param_init, tm_param_exit);
MODULE_LICENSE("GPL");
MODULE_VERMAGIC(TM_VERMAGIC);
