// The drive file system as the host layer sees it.
#pragma once

namespace tavro {

// Translates an OS/2 path (260 bytes at most) into the Linux path of the mounted drive file
// system that covers it: 0 and the path in qvpath (260 bytes), or -2 with qvpath unchanged.
int QV_os2path_to_qv(const char* os2path, char* qvpath);

}  // namespace tavro
