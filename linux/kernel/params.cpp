// lk_params: argument strings split into words and applied to a parameter table, the boot's
// command line and a module's arguments alike, and the typed setters and getters of the rows.
#include "linux/moduleparam.h"

#include "asm/errno.h"
#include "linux/kernel.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

namespace {

// The word equals the name, each '-' of the word read as '_'.
bool parameq(const char* word, const char* name) {
  // The terminator is compared like any other character, so a prefix does not match. A '-' in a
  // table name cannot match, because the word's dashes have already become '_'; rows must be
  // spelled with '_'.
  for (u32 i = 0;; i++) {
    char c = word[i] == '-' ? '_' : word[i];
    if (c != name[i]) return false;
    if (!c) return true;
  }
}

// The first row whose name matches decides, and its setter's result is returned unchanged. The
// unknown handler is asked when no row matches; without one the word ends as -ENOENT.
int parse_one(char* param, char* val, kernel_param* params, unsigned num, int (*unknown)(char*, char*)) {
  for (unsigned i = 0; i < num; i++)
    if (parameq(param, params[i].name)) return params[i].set(val, &params[i]);
  if (unknown) return unknown(param, val);
  return -ENOENT;
}

// A tab or newline is not a blank here and becomes part of a word.
char* skip_blanks(char* s) {
  while (*s == ' ') s++;
  return s;
}

}  // namespace

// Cuts the first word out of args in place, so the buffer must be writable. With "a=1 b" param
// becomes "a", val "1", and the result points at "b". A word without '=' leaves val null, which
// the setters can tell from the empty value of "a=".
char* next_arg(char* args, char** param, char** val) {
  args = skip_blanks(args);
  u32 equals = 0;
  bool in_quote = false;
  u32 i = 0;
  for (; args[i]; i++) {
    if (args[i] == ' ' && !in_quote) break;
    // A '=' in the first place does not split: equals stays 0, and a later one still can.
    if (equals == 0 && args[i] == '=') equals = i;
    // Quotes just keep blanks from ending the word; the quote characters themselves stay in the
    // text.
    if (args[i] == '"') in_quote = !in_quote;
  }
  *param = args;
  *val = nullptr;
  if (equals) {
    args[equals] = 0;
    *val = args + equals + 1;
  }
  // At the end of the string the result is the terminator itself, which stops the loop in
  // parse_args; one step further would read past the buffer.
  if (!args[i]) return args + i;
  args[i] = 0;
  return args + i + 1;
}

// Blanks before a word (and after the last) make no word: an empty word would reach the boot's
// handler as an unrecognized parameter, and a module's parameters as an unknown one.
int parse_args(const char* name, char* args, kernel_param* params, unsigned num,
               int (*unknown)(char* param, char* val)) {
  for (args = skip_blanks(args); *args; args = skip_blanks(args)) {
    char *param, *val;
    args = next_arg(args, &param, &val);
    // Any nonzero result ends the parse, and the parameters set by earlier words keep their new
    // values.
    int ret = parse_one(param, val, params, num, unknown);
    switch (ret) {
      case 0:
        continue;
      case -ENOENT:
        printk(KERN_ERR "%s: Unknown parameter `%s'\n", name, param);
        return ret;
      // The string setters return this after printing a message of their own, so such a failure
      // gives two lines in the log.
      case -ENOSPC:
        printk(KERN_ERR "%s: `%s' too large for parameter `%s'\n", name, val ? val : "", param);
        return ret;
      default:
        printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", name, val ? val : "", param);
        return ret;
    }
  }
  return 0;
}

// The numbers: C notation (the base from the prefix), every character used, in range.
#define STANDARD_PARAM_DEF(name, type, format, tmptype, strtolfn)          \
  int param_set_##name(const char* val, kernel_param* kp) {                \
    if (!val) return -EINVAL;                                              \
    char* endp;                                                            \
    tmptype l = strtolfn(val, &endp, 0);                                   \
    if (endp == val || *endp || (tmptype)(type)l != l) return -EINVAL;     \
    *static_cast<type*>(kp->arg) = (type)l;                                \
    return 0;                                                              \
  }                                                                        \
  int param_get_##name(char* buffer, kernel_param* kp) {                   \
    return sprintf(buffer, format, *static_cast<type*>(kp->arg));          \
  }                                                                        \
  EXPORT_SYMBOL(param_set_##name);                                         \
  EXPORT_SYMBOL(param_get_##name)

// The cast to the type and back is the range check: "70000" becomes 4464 as a short, differs from
// the parsed number and gives -EINVAL with the variable untouched.
STANDARD_PARAM_DEF(short, short, "%hi", long, simple_strtol);
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", unsigned long, simple_strtoul);
STANDARD_PARAM_DEF(int, int, "%i", long, simple_strtol);
STANDARD_PARAM_DEF(uint, unsigned int, "%u", unsigned long, simple_strtoul);
STANDARD_PARAM_DEF(long, long, "%li", long, simple_strtol);
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", unsigned long, simple_strtoul);

// Stores the pointer, not a copy: the argument buffer must stay in place and unchanged for as long
// as the variable is used.
int param_set_charp(const char* val, kernel_param* kp) {
  if (!val) {
    printk(KERN_ERR "%s: string parameter expected\n", kp->name);
    return -EINVAL;
  }
  // Exactly 1024 characters still pass.
  if (strlen(val) > 1024) {
    printk(KERN_ERR "%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }
  *static_cast<char**>(kp->arg) = const_cast<char*>(val);
  return 0;
}
EXPORT_SYMBOL(param_set_charp);

int param_get_charp(char* buffer, kernel_param* kp) { return sprintf(buffer, "%s", *static_cast<char**>(kp->arg)); }
EXPORT_SYMBOL(param_get_charp);

int param_set_bool(const char* val, kernel_param* kp) {
  // A bare word without '=' switches the parameter on.
  if (!val) val = "1";
  // The first character alone decides, so "yes" counts as 'y'. An empty value matches no case and
  // is refused. The target is written as an int, so the variable behind arg must be that wide.
  switch (val[0]) {
    case 'y':
    case 'Y':
    case '1':
      *static_cast<int*>(kp->arg) = 1;
      return 0;
    case 'n':
    case 'N':
    case '0':
      *static_cast<int*>(kp->arg) = 0;
      return 0;
  }
  return -EINVAL;
}
EXPORT_SYMBOL(param_set_bool);

int param_get_bool(char* buffer, kernel_param* kp) {
  return sprintf(buffer, "%c", *static_cast<int*>(kp->arg) ? 'Y' : 'N');
}
EXPORT_SYMBOL(param_get_bool);

int param_set_invbool(const char* val, kernel_param* kp) {
  int value;
  kernel_param dummy = *kp;
  // The parsed result goes to a local first, so a refused value leaves the real variable alone. A
  // bare word yields value 1 and therefore stores 0.
  dummy.arg = &value;
  int ret = param_set_bool(val, &dummy);
  if (ret == 0) *static_cast<int*>(kp->arg) = !value;
  return ret;
}
EXPORT_SYMBOL(param_set_invbool);

// Inverts again, so the user reads back what was given: "n" stored 1, and 1 prints as N.
int param_get_invbool(char* buffer, kernel_param* kp) {
  return sprintf(buffer, "%c", *static_cast<int*>(kp->arg) ? 'N' : 'Y');
}
EXPORT_SYMBOL(param_get_invbool);

// The value is cut at each comma in place, as the whole argument string is.
int param_array_set(const char* val, kernel_param* kp) {
  // arg points to the array's descriptor here, not to the data.
  const kparam_array* arr = static_cast<const kparam_array*>(kp->arg);
  // The element row borrows the array's name for messages, while its arg walks through the
  // elements by elemsize.
  kernel_param element = {kp->name, kp->perm, arr->set, arr->get, arr->elem};
  if (!val) {
    printk(KERN_ERR "%s: expects arguments\n", kp->name);
    return -EINVAL;
  }
  char* text = const_cast<char*>(val);
  *arr->num = 0;
  char cut;
  do {
    // Tested before the element is stored, so nothing is written past max. With max 2, "1,2,3"
    // stores 1 and 2, leaves the count at 2 and then fails.
    if (*arr->num == arr->max) {
      printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, (int)arr->max);
      return -EINVAL;
    }
    size_t len = strcspn(text, ",");
    // The character is saved before it is overwritten, since it tells the loop whether another
    // element follows. In "1,2" it is ',' after the first element and 0 after the second.
    cut = text[len];
    text[len] = 0;
    int ret = arr->set(text, &element);
    // The count then holds the number of elements stored before the refused one.
    if (ret != 0) return ret;
    element.arg = static_cast<u8*>(element.arg) + arr->elemsize;
    text += len + 1;
    (*arr->num)++;
  } while (cut == ',');
  if (*arr->num < 1) {
    printk(KERN_ERR "%s: needs at least %i arguments\n", kp->name, 1);
    return -EINVAL;
  }
  return 0;
}
EXPORT_SYMBOL(param_array_set);

// An array without a count prints all its elements.
int param_array_get(char* buffer, kernel_param* kp) {
  const kparam_array* arr = static_cast<const kparam_array*>(kp->arg);
  kernel_param element = *kp;
  u32 count = arr->num ? *arr->num : arr->max;
  int off = 0;
  for (u32 i = 0; i < count; i++) {
    if (i) buffer[off++] = ',';
    element.arg = static_cast<u8*>(arr->elem) + arr->elemsize * i;
    // Writes over the previous terminator and returns the length without it, so off stays at the
    // end of the text: 1, 2 and 3 give "1,2,3" and 5.
    int ret = arr->get(buffer + off, &element);
    if (ret < 0) return ret;
    off += ret;
  }
  // Needed when count is 0, as no element getter has terminated the buffer then.
  buffer[off] = 0;
  return off;
}
EXPORT_SYMBOL(param_array_get);

// Unlike param_set_charp this copies the text into the descriptor's own buffer, so the argument
// string need not outlive the call.
int param_set_copystring(const char* val, kernel_param* kp) {
  const kparam_string* kps = static_cast<const kparam_string*>(kp->arg);
  if (!val) return -EINVAL;
  // maxlen includes the terminator: a maxlen of 8 takes 7 characters, the number the message
  // prints.
  if (strlen(val) + 1 > kps->maxlen) {
    printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
    return -ENOSPC;
  }
  strcpy(kps->string, val);
  return 0;
}
EXPORT_SYMBOL(param_set_copystring);

}  // namespace tavro
