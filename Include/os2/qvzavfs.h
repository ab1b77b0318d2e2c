// The drive file system as the host layer sees it.
#pragma once
#include "linux/types.h"

namespace tavro {

// Translates an OS/2 path (260 bytes at most, '\' or '/' separators) into the Linux path of
// the mounted drive file system whose root covers it as a whole component: 0 and the path in
// qvpath (260 bytes); -2 (-ENOENT) when no mount covers it; -36 (-ENAMETOOLONG) when the
// input holds no zero within 260 bytes or the result would not fit. qvpath is unchanged on
// failure, never cut.
int QV_os2path_to_qv(const char* os2path, char* qvpath);

struct file;
// The OS/2 path of an open file of the drive file system, with '\\' separators, into buffer
// (length bytes): 0, or a negative errno.
int QV_os2path_from_file(file* f, char* buffer, u32 length);

}  // namespace tavro
