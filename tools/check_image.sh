#!/usr/bin/env bash
# Checks that the driver stays freestanding: the image TAVRO32.SYS has no undefined symbol and
# no static constructors, and the driver library calls nothing outside itself but the few
# routines the compiler may emit (the image supplies those), libgcc's 64-bit arithmetic and the
# bounds of the kernel's code, which the link defines.
# Everything else the driver uses of its host goes through its OS/2 import table. That holds
# for the processor too: the image's 32-bit code has none of the unprivileged instructions
# that would read the host's processor or its descriptor tables (cpuid, rdtsc,
# rdtscp, pushf/popf, sgdt, sidt, sldt, str, smsw); the machine answers them through its pseudo module "CPU".
set -euo pipefail
image=$1
library=$2
status=0

undefined=$(nm -u "$image")
if [ -n "$undefined" ]; then
  echo "the image has undefined symbols:"; echo "$undefined"; status=1
fi

ctors=$(readelf -SW "$image" | awk '$2 ~ /^\.(init_array|ctors)$/ && $6 !~ /^0+$/')
if [ -n "$ctors" ]; then
  echo "the image has static constructors (the loader runs none):"; echo "$ctors"; status=1
fi

reading=$(objdump -d --no-show-raw-insn -j .text "$image" |
  awk -F'\t' 'NF >= 2 { split($2, w, " ");
    if (w[1] ~ /^(cpuid|rdtscp?|(pushf|popf|sgdt|sidt|sldt|str|smsw)[lwq]?)$/) print $1 " " $2 }')
if [ -n "$reading" ]; then
  echo "the image executes instructions that read the host's processor:"; echo "$reading"; status=1
fi

allowed='^(memcpy|memmove|memset|memcmp|__udivdi3|__umoddi3|__divdi3|__moddi3|_text|_etext)$'
defined=$(nm --defined-only "$library" | awk 'NF==3 {print $3}' | sort -u)
needed=$(nm -u "$library" | awk '$1 == "U" {print $2}' | sort -u)
foreign=$(comm -23 <(echo "$needed") <(echo "$defined") | grep -Ev "$allowed" || true)
if [ -n "$foreign" ]; then
  echo "the driver library calls outside itself:"; echo "$foreign" | c++filt; status=1
fi
[ $status -eq 0 ] && echo "image and driver library are freestanding"
exit $status
