// li_options: the boot command line's words after the kernel's (empty) parameter table has
// passed them on: the boot options of the generated table, and the init program's arguments and
// environment; with the options that belong to the start-up code itself.
#include "linux/init.h"

#include "linux/console.h"
#include "linux/kernel.h"
#include "linux/string.h"

namespace tavro {

const char* argv_init[MAX_INIT_ARGS + 2] = {"init"};
const char* envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=linux"};
const char* init_command;
const char* deferred_panic;
const char* deferred_panic_arg;
int initcall_debug;
int boot_max_cpus = 1;

int run_obsolete_setup(char* line) {
  bool matched = false;
  for (const obs_kernel_param* p = __setup_start; p < __setup_end; p++) {
    size_t n = strlen(p->str);
    if (strncmp(line, p->str, n) != 0) continue;
    matched = true;
    if (!p->setup_func) {
      printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
      return 1;
    }
    if (p->setup_func(line + n)) return 1;
  }
  if (!matched) printk(KERN_WARNING "Unrecognized parameter %s, ignored\n", line);
  return 0;
}

namespace {

// The first empty slot of a table of slots + 1 entries. Reaching slot `slots` while it is
// taken records the deferred panic; the word still goes into the last slot.
void append_boot_word(const char** table, int slots, const char* format, char* word) {
  int i = 0;
  for (; table[i]; i++)
    if (i == slots) {
      deferred_panic = format;
      deferred_panic_arg = word;
    }
  table[i] = word;
}

}  // namespace

int handle_unknown_boot_option(char* param, char* val) {
  // next_arg cut the word at its '=': make it whole again.
  if (val) val[-1] = '=';
  if (run_obsolete_setup(param)) return 0;
  const char* dot = strchr(param, '.');
  if (dot && (!val || dot < val)) {
    printk(KERN_ERR "Unknown boot option `%s': ignoring\n", param);
    return 0;
  }
  if (deferred_panic) return 0;
  if (val)
    append_boot_word(envp_init, MAX_INIT_ENVS, "Too many boot env vars at `%s'", param);
  else
    append_boot_word(argv_init, MAX_INIT_ARGS, "Too many boot init vars at `%s'", param);
  return 0;
}

namespace {

// "debug" and "quiet" alone; with text after the word they leave it unclaimed.
int debug_kernel(char* str) {
  if (*str) return 0;
  console_printk[0] = 10;
  return 1;
}

int quiet_kernel(char* str) {
  if (*str) return 0;
  console_printk[0] = 4;
  return 1;
}

int init_setup(char* str) {
  init_command = str;
  for (int i = 1; i < MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
  return 1;
}

int initcall_debug_setup(char*) {
  initcall_debug = 1;
  return 1;
}

int nosmp(char*) {
  boot_max_cpus = 0;
  return 1;
}

int maxcpus(char* str) {
  get_option(&str, &boot_max_cpus);
  return 1;
}

}  // namespace

__setup("debug", debug_kernel);
__setup("quiet", quiet_kernel);
__setup("init=", init_setup);
__setup("initcall_debug", initcall_debug_setup);
__setup("nosmp", nosmp);
__setup("maxcpus=", maxcpus);

}  // namespace tavro
