// The requests of a memory mapping: protection and mapping flags in the i386 encoding. Macros,
// as the C library's of the same names and values may already be.
#pragma once

#ifndef PROT_READ
#define PROT_READ 0x1
#define PROT_WRITE 0x2
#define PROT_EXEC 0x4
#define PROT_NONE 0x0
#endif

#ifndef MAP_SHARED
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_FIXED 0x10
#endif
#ifndef MAP_ANONYMOUS
#define MAP_ANONYMOUS 0x20  // no file behind it
#endif
#ifndef MAP_TYPE
#define MAP_TYPE 0x0F  // the type: shared or private
#endif
#ifndef MAP_GROWSDOWN
#define MAP_GROWSDOWN 0x0100
#define MAP_DENYWRITE 0x0800
#define MAP_EXECUTABLE 0x1000
#define MAP_LOCKED 0x2000
#define MAP_NORESERVE 0x4000
#endif
#ifndef MAP_POPULATE
#define MAP_POPULATE 0x8000
#define MAP_NONBLOCK 0x10000
#endif
