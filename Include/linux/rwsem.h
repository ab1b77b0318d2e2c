// Read-write semaphores (the i386 forms).
#pragma once
#include "asm/rwsem.h"
