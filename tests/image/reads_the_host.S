# A program whose code reads the host's processor: the image check must refuse it.
        .text
        .globl  _start
_start:
        cpuid
        rdtsc
        rdtscp
        pushfl
        popfl
        smsw    %ax
        hlt
