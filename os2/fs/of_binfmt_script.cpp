// The script format: a file that begins with "#!" runs the interpreter its first line names,
// with the script's name before the arguments. A carriage return counts as a blank, so that
// scripts with OS/2 line ends run.
#include "asm/errno.h"
#include "linux/binfmts.h"
#include "linux/err.h"
#include "linux/file.h"
#include "linux/fs.h"
#include "linux/init.h"
#include "linux/module.h"
#include "linux/string.h"

namespace tavro {

namespace {

constexpr u32 kLine = 127;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int load_script(linux_binprm* bprm, pt_regs* regs) {
  if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->sh_bang) return -ENOEXEC;
  bprm->sh_bang = 1;
  atomic_inc(&bprm->file->f_dentry->d_inode->i_writecount);
  fput(bprm->file);
  bprm->file = nullptr;

  bprm->buf[kLine] = 0;
  char* end = strchr(bprm->buf, '\n');
  if (!end) end = bprm->buf + kLine;
  *end = 0;
  while (end > bprm->buf && blank(end[-1])) *--end = 0;
  char* name = bprm->buf + 2;
  while (blank(*name)) name++;
  if (!*name) return -ENOEXEC;
  char* arg = name;
  while (*arg && !blank(*arg)) arg++;
  while (blank(*arg)) *arg++ = 0;
  if (!*arg) arg = nullptr;

  char interp[128];
  strlcpy(interp, name, sizeof interp);
  remove_arg_zero(bprm);
  char* script = bprm->interp;
  if (int err = copy_strings_kernel(1, &script, bprm)) return err;
  bprm->argc++;
  if (arg) {
    if (int err = copy_strings_kernel(1, &arg, bprm)) return err;
    bprm->argc++;
  }
  char* iname = interp;
  if (int err = copy_strings_kernel(1, &iname, bprm)) return err;
  bprm->argc++;
  // The record keeps the name of the file really executed; the call's buffer is gone once
  // the search comes back, by which time no format reads it.
  bprm->interp = interp;

  file* f = open_exec(interp);
  if (IS_ERR(f)) return (int)PTR_ERR(f);
  bprm->file = f;
  int retval = prepare_binprm(bprm);
  if (retval < 0) return retval;
  return search_binary_handler(bprm, regs);
}

linux_binfmt script_format = {nullptr, nullptr, load_script, nullptr, nullptr, 0};

int init_script_binfmt(void) { return register_binfmt(&script_format); }
void exit_script_binfmt(void) { unregister_binfmt(&script_format); }

}  // namespace

__initcall(init_script_binfmt);
module_exit(exit_script_binfmt);

}  // namespace tavro
