// The ids shown in 16-bit id fields for ids that do not fit them (65534 each), for the
// process and the file-system interfaces.
#pragma once

namespace tavro {

extern int overflowuid;
extern int overflowgid;
extern int fs_overflowuid;
extern int fs_overflowgid;

}  // namespace tavro
