// The boot script under the installation root: the kernel's command line, module options and
// the start of the kernel.
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/slab.h"
#include "linux/string.h"
#include "os2/qvdaemon.h"
#include "os2/qvinit.h"
#include "os2/qvlog.h"
#include "os2/qvthread.h"
#include "os2/qvvars.h"

namespace tavro {

// Finds the installation root, reads a script beneath it line by line and hands each recognised
// line to its command. QV_process_script matches lines against qv_scr_commands: "options" fills
// qv_options_list, "vmlinuz" stores the command line and "init" creates the kernel starter thread.
// Lines run in file order, so options and the command line belong before "init".
char qv_root_path[QV_ROOT_PATH_SIZE];
char saved_command_line[QV_COMMAND_LINE_SIZE];
list_head qv_options_list = LIST_HEAD_INIT(qv_options_list);

// The blank at the end of each name is needed: QV_process_script takes strlen - 1 as the word
// length, 4 for "init ", so a name without it would lose its last letter.
const qv_scr_command qv_scr_commands[3] = {
    {"options ", QV_set_option_from_string},
    {"vmlinuz ", QV_vmlinuz},
    {"init ", QV_init},
};

namespace {

constexpr u32 kOpenExisting = 1;
constexpr u32 kReadDenyNone = 0x40;

bool is_blank(char c) { return c == ' '; }

// Copies n characters into a field; false, nothing copied, when they do not fit.
bool copy_field(char* field, u32 size, const char* text, u32 n) {
  if (n >= size) return false;
  memcpy(field, text, n);
  field[n] = 0;
  return true;
}

// TAVROROOT from the environment wins over qv_drv_homepath. The result ends in a backslash, so
// that names can be appended directly: "C:\TAVRO" becomes "C:\TAVRO\".
void find_root() {
  static char value[QV_ROOT_PATH_SIZE];
  const char* root = qv_drv_homepath;
  if (QV_DOSSCANENV("TAVROROOT", value, sizeof value) == 0 && value[0]) root = value;
  u32 len = strnlen(root, QV_ROOT_PATH_SIZE);
  bool slash = len > 0 && root[len - 1] == '\\';
  if (len + (slash ? 0 : 1) >= QV_ROOT_PATH_SIZE) return;  // stays empty: no script
  memcpy(qv_root_path, root, len);
  if (!slash) qv_root_path[len++] = '\\';
  qv_root_path[len] = 0;
}

}  // namespace

// The caller must kfree the result. The root is looked up on first use and then kept. snprintf
// returns the length it needed, so a value of at least the buffer size means a cut-off name, and
// null is returned instead.
char* QV_build_full_script_name(const char* name) {
  char* full = static_cast<char*>(kmalloc(QV_SCRIPT_NAME_SIZE, GFP_KERNEL));
  if (!full) return nullptr;
  if (!qv_root_path[0]) find_root();
  if (!qv_root_path[0] ||
      (u32)snprintf(full, QV_SCRIPT_NAME_SIZE, "%s%s", qv_root_path, name) >= QV_SCRIPT_NAME_SIZE) {
    kfree(full);
    return nullptr;
  }
  return full;
}

// Takes over option: it is either linked into the list or freed after its value is copied, so the
// caller must not use it afterwards.
void QV_add_or_replace_option(qv_module_option* option) {
  list_head* pos;
  list_for_each(pos, &qv_options_list) {
    auto* o = list_entry(pos, qv_module_option, list);
    if (strcmp(o->module_name, option->module_name) == 0 && strcmp(o->option_name, option->option_name) == 0) {
      memcpy(o->option_val, option->option_val, sizeof o->option_val);
      kfree(option);
      return;
    }
  }
  list_add(&option->list, &qv_options_list);
}

// Splits "mod a=1 b=2" into module "mod" with options a and b, each in its own record. A module
// name alone adds nothing.
void QV_set_option_from_string(const char* text) {
  if (!text) return;
  const char* p = text;
  while (*p && !is_blank(*p)) p++;
  const char* module = text;
  u32 module_len = (u32)(p - text);
  if (!*p) return;
  p++;
  while (*p) {
    while (is_blank(*p)) p++;
    if (!*p) break;
    const char* name = p;
    while (*p && *p != '=' && !is_blank(*p)) p++;
    // The text ended inside a name, so there is no value; options already added from this line
    // stay.
    if (!*p) {
      printk("Error in line %s\n", text);
      return;
    }
    u32 name_len = (u32)(p - name);
    p++;
    const char* value = p;
    while (*p && !is_blank(*p)) p++;
    u32 value_len = (u32)(p - value);
    auto* o = static_cast<qv_module_option*>(kmalloc(sizeof(qv_module_option), GFP_KERNEL));
    if (!o) return;
    memset(o, 0, sizeof *o);
    // A part too long for its field drops only this option; p is already past it, so the loop goes
    // on with the next.
    if (!copy_field(o->module_name, sizeof o->module_name, module, module_len) ||
        !copy_field(o->option_name, sizeof o->option_name, name, name_len) ||
        !copy_field(o->option_val, sizeof o->option_val, value, value_len)) {
      printk("Error in line %s\n", text);
      kfree(o);
      continue;
    }
    QV_add_or_replace_option(o);
  }
}

// A bare "vmlinuz" line passes null and leaves the stored command line as it was; a longer text
// than the buffer is cut.
void QV_vmlinuz(const char* text) {
  if (!text) return;
  strlcpy(saved_command_line, text, sizeof saved_command_line);
}

void QV_init(const char*) {
  if (qv_sysstate & QV_SYS_KERNEL_START) return;
  u32 tid = 0;
  ZAV_CreateThread(ZAV_kernel_starter, &tid);
}

void QV_process_script(const char* name) {
  char* full = QV_build_full_script_name(name);
  char* line = static_cast<char*>(kmalloc(QV_SCRIPT_LINE_SIZE, GFP_KERNEL));
  u32 handle = 0;
  if (!full || !line || QV_si_open(full, &handle, kOpenExisting, kReadDenyNone) != 0) {
    kfree(full);
    kfree(line);
    return;
  }
  printk("executing script %s\n", full);
  int number = 0;
  u32 size = QV_SCRIPT_LINE_SIZE;
  while (QV_si_linein(handle, &size, line)) {
    number++;
    u32 len = strlen(line);
    if (len && (line[len - 1] == '\r' || line[len - 1] == '\n')) line[--len] = 0;
    // QV_si_linein stored the line's length in size. This reset must come before the continue
    // below: after an empty line size would be 0, and the next call would return null and end the
    // script early.
    size = QV_SCRIPT_LINE_SIZE;
    if (!len || line[0] == '#') continue;
    bool matched = false;
    for (const qv_scr_command& c : qv_scr_commands) {
      u32 word = strlen(c.cmdName) - 1;
      // The word must be followed by a blank or the end, so "initrd x" does not match "init". A
      // bare "init" passes null to the command, and "vmlinuz root=x" passes "root=x".
      if (strncmp(line, c.cmdName, word) != 0 || (line[word] != ' ' && line[word] != 0)) continue;
      c.fn(line[word] ? line + word + 1 : nullptr);
      matched = true;
      break;
    }
    if (!matched) printk("Error in %s in line %d\n", full, number);
  }
  QV_si_close(handle);
  printk("finished script %s\n", full);
  kfree(full);
  kfree(line);
}

}  // namespace tavro
