// Kernel and module parameters: the splitter of argument strings and the typed setters and
// getters a parameter table names.
#pragma once
#include "linux/types.h"

namespace tavro {

struct kernel_param;
typedef int (*param_set_fn)(const char* val, kernel_param* kp);  // 0 or -errno
typedef int (*param_get_fn)(char* buffer, kernel_param* kp);     // characters written or -errno

struct kernel_param {
  const char* name;
  u32 perm;
  param_set_fn set;
  param_get_fn get;
  void* arg;  // the variable, or a kparam_array or kparam_string
} __packed;
static_assert(sizeof(kernel_param) == 20);

struct kparam_array {
  u32 max;   // elements of the array
  u32* num;  // elements set
  param_set_fn set;
  param_get_fn get;
  u32 elemsize;
  void* elem;
} __packed;
static_assert(sizeof(kparam_array) == 24);

struct kparam_string {
  u32 maxlen;  // the buffer, with its terminator
  char* string;
} __packed;
static_assert(sizeof(kparam_string) == 8);

// The kernel's own parameter table (generated; no rows).
extern "C" kernel_param __start___param[], __stop___param[];

// One word of args, cut in place: *param the word, *val what follows its first '=' after the
// first character (or null). Answers where the next word starts.
char* next_arg(char* args, char** param, char** val);
// Applies every word of args (cut in place) to the table: the first row whose name the word
// equals ('-' read as '_') gets its value, other words go to unknown (-ENOENT without it).
// Answers 0, or the first error after reporting it under `name`; later words are not read.
int parse_args(const char* name, char* args, kernel_param* params, unsigned num,
               int (*unknown)(char* param, char* val));

int param_set_short(const char* val, kernel_param* kp);
int param_get_short(char* buffer, kernel_param* kp);
int param_set_ushort(const char* val, kernel_param* kp);
int param_get_ushort(char* buffer, kernel_param* kp);
int param_set_int(const char* val, kernel_param* kp);
int param_get_int(char* buffer, kernel_param* kp);
int param_set_uint(const char* val, kernel_param* kp);
int param_get_uint(char* buffer, kernel_param* kp);
int param_set_long(const char* val, kernel_param* kp);
int param_get_long(char* buffer, kernel_param* kp);
int param_set_ulong(const char* val, kernel_param* kp);
int param_get_ulong(char* buffer, kernel_param* kp);
// Keeps the pointer to the value itself, not a copy.
int param_set_charp(const char* val, kernel_param* kp);
int param_get_charp(char* buffer, kernel_param* kp);
// A missing value counts as "1"; the value is a 32-bit int.
int param_set_bool(const char* val, kernel_param* kp);
int param_get_bool(char* buffer, kernel_param* kp);
int param_set_invbool(const char* val, kernel_param* kp);
int param_get_invbool(char* buffer, kernel_param* kp);
// Comma-separated elements through the element's setter and getter (kp->arg: kparam_array).
int param_array_set(const char* val, kernel_param* kp);
int param_array_get(char* buffer, kernel_param* kp);
// Copies the value into the buffer of kp->arg (a kparam_string).
int param_set_copystring(const char* val, kernel_param* kp);

}  // namespace tavro
