# The driver is freestanding C++: no libc, no libstdc++, no exceptions, no RTTI. Its objects go
# into one static library (linked by the unit tests) and into the driver image TAVRO32.SYS.
set(TAVRO_DRIVER_FLAGS
  -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-pic -fno-pie -fno-stack-protector -fno-asynchronous-unwind-tables
  -fno-omit-frame-pointer -fcf-protection=none -fno-tree-loop-distribute-patterns -nostdinc
  -Wall -Wextra -Werror)

# Include/ and the compiler's own freestanding headers only.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-file-name=include
                OUTPUT_VARIABLE TAVRO_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

list(APPEND TAVRO_DRIVER_FLAGS -isystem ${TAVRO_GCC_INCLUDE})

# Driver headers are included with quotes ("linux/kernel.h") and found through -iquote, so
# that a hosted test or the machine can include them beside the system's own <linux/...> and
# <asm/...> headers without either shadowing the other.
set(TAVRO_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/Include)

# The driver's objects: one object library, from which the static library for the unit tests
# and the driver image are both made.
add_library(tavro_driver_obj OBJECT)
target_compile_options(tavro_driver_obj PRIVATE ${TAVRO_DRIVER_FLAGS})
target_compile_options(tavro_driver_obj PUBLIC "SHELL:-iquote ${TAVRO_INCLUDE_DIR}" "SHELL:-iquote ${CMAKE_SOURCE_DIR}")

function(tavro_driver_sources)
  target_sources(tavro_driver_obj PRIVATE ${ARGN})
endfunction()
