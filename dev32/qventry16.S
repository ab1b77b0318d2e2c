# The 16-bit objects of the driver as OS/2 sees them: the device header chain at the start of
# the data object, and the routines of the code object. Each routine here is the 16:16 entry
# OS/2 calls; it continues in C++ (qvstub16.cpp). Keeping every entry of the code object in
# this one file lets the assembler work out the offsets the headers need.

        .section .text16,"ax",@progbits
        .globl  qv_text16_origin
qv_text16_origin:

        .macro  ENTRY16 name, body
        .globl  \name
        .type   \name, @function
\name:  jmp     \body
        .size   \name, .-\name
        .endm

        ENTRY16 daemon_stub_strategy, qv16_daemon_strategy
        ENTRY16 util_stub_strategy, qv16_util_strategy
        ENTRY16 help_stub_strategy, qv16_help_strategy
        ENTRY16 device_stub_strategy, qv16_device_strategy
        ENTRY16 device_stub_idc, qv16_device_idc
        ENTRY16 IRQHandler16, qv16_irq
        ENTRY16 TimerHandler16, qv16_timer

# Each line's stub puts its number where IRQHandler16 expects it (eax of the image).
        .macro  IRQ16 n
        .globl  IRQHandler16_\n
        .type   IRQHandler16_\n, @function
IRQHandler16_\n:
        movl    4(%esp), %eax
        movl    $\n, (%eax)
        jmp     IRQHandler16
        .size   IRQHandler16_\n, .-IRQHandler16_\n
        .endm
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        IRQ16   \n
        .endr

# Level-3 headers. The selector word of each next pointer stays 0: the loader puts the data
# object's selector there.
        .macro  DEVHDR label, next, attr, strategy, idc, name
        .globl  \label
        .type   \label, @object
\label:
        .ifc    \next, end
        .long   0xFFFFFFFF
        .else
        .word   \next - daemon_header, 0
        .endif
        .word   \attr
        .word   \strategy - qv_text16_origin
        .ifc    \idc, none
        .word   0
        .else
        .word   \idc - qv_text16_origin
        .endif
        .ascii  "\name"
        .word   0, 0, 0, 0
        .long   0x13
        .size   \label, 30
        .endm

        .section .data16.headers,"aw",@progbits
        DEVHDR  daemon_header, util_header, 0x8980, daemon_stub_strategy, none, "TAVROD$ "
        DEVHDR  util_header, help_header, 0xD980, util_stub_strategy, none, "TAVROUT$"
        DEVHDR  help_header, device_header, 0x8980, help_stub_strategy, none, "TAVROH$ "
        DEVHDR  device_header, end, 0xD980, device_stub_strategy, device_stub_idc, "TAVRO32$"

# 32-bit copies of far pointers to the code object's routines: the offset words here, the
# selector words filled by the loader through the image's selector fixups.
        .data
        .globl  IRQHandler16_PTR
        .align  4
IRQHandler16_PTR:
        .irp    n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
        .globl  IRQHandler16_\n\()_PTR
IRQHandler16_\n\()_PTR:
        .long   IRQHandler16_\n - qv_text16_origin
        .pushsection os2fixups,"aw",@progbits
        .long   IRQHandler16_\n\()_PTR + 2, 0
        .popsection
        .endr
        .globl  TimerHandler_PTR
TimerHandler_PTR:
        .long   TimerHandler16 - qv_text16_origin
        .pushsection os2fixups,"aw",@progbits
        .long   TimerHandler_PTR + 2, 0
        .popsection

        .section .note.GNU-stack,"",@progbits
