// The security checks of the kernel: each is one of the capability rules, called directly.
#pragma once
#include "linux/capability.h"
