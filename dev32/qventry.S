# The switches between the kernel stack OS/2 calls the driver on and the driver's flat 8 KB
# stacks, the four 32-bit entries built on them, and the DevHlp call made from a flat stack.
#
# The kernel's stack-switch routine (address in intSwitchStack) pops its argument and changes
# only %eax, %ecx, %edx and %esp; %ebx, %esi, %edi and %ebp carry values across it. Every
# switch runs with interrupts disabled and SMP_Lock held (qv_switch_lock/qv_switch_unlock).

        .text

# int ZAV_SwitchStackTo32(u32 (*alloc)(void)): 0 on the new stack, -1 on the old one.
# The new stack holds, just below its top: the caller's flags, its %ebx, the return address.
        .globl  ZAV_SwitchStackTo32
        .type   ZAV_SwitchStackTo32, @function
ZAV_SwitchStackTo32:
        pushl   %ebx
        call    qv_switch_lock
        movl    %eax, %ebx
        call    ZAV_FixSelDPL
        xorl    %eax, %eax
        cmpl    $0, intSwitchStack      # no kernel routine: no way to move
        je      1f
        call    *8(%esp)
1:      movl    $1, fInitStack
        testl   %eax, %eax
        jz      2f
        movl    %ebx, -4(%eax)
        movl    (%esp), %ecx
        movl    %ecx, -8(%eax)
        movl    4(%esp), %ecx
        movl    %ecx, -12(%eax)
        subl    $12, %eax
        pushl   %eax
        call    *intSwitchStack
        pushl   8(%esp)
        call    qv_switch_unlock
        addl    $4, %esp
        movl    4(%esp), %ebx
        xorl    %eax, %eax
        ret
        # A failed move gives the descriptor back, or it would stay fixed for good.
2:      call    ZAV_RestoreSelDPL
        pushl   %ebx
        call    qv_switch_unlock
        addl    $4, %esp
        popl    %ebx
        movl    $-1, %eax
        ret     $4
        .size   ZAV_SwitchStackTo32, .-ZAV_SwitchStackTo32

# int ZAV_SwitchStackTo16(u32 (*freer)(u32), u32 result): back on the kernel stack, the flat
# stack handed to the freer, `result` answered. The caller finds its frame again by %ebp.
        .globl  ZAV_SwitchStackTo16
        .type   ZAV_SwitchStackTo16, @function
ZAV_SwitchStackTo16:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        call    qv_switch_lock
        movl    %esp, %esi              # 0 edi, 4 esi, 8 ebx, 12 return, 16 freer, 20 result
        movl    %eax, %edi
        pushl   $0
        call    *intSwitchStack
        call    ZAV_RestoreSelDPL
        pushl   12(%esi)
        pushl   20(%esi)
        pushl   8(%esi)
        pushl   4(%esi)
        pushl   0(%esi)
        movl    %esi, %eax
        andl    $-8192, %eax
        addl    $8192, %eax
        pushl   %eax
        call    *16(%esi)
        addl    $4, %esp
        pushl   %edi
        call    qv_switch_unlock
        addl    $4, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %eax
        ret
        .size   ZAV_SwitchStackTo16, .-ZAV_SwitchStackTo16

# u32 entry(args...): runs `target` on a stack of one pool and answers its result, or -1
# when no stack could be had.
        .macro  FLAT_ENTRY name, alloc, freer, target, nargs, first
        .globl  \name
        .type   \name, @function
\name:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        .if     \first
        cmpl    $0, intSwitchStack
        jne     1f
        call    qv_read_kernel_pointers
1:
        .endif
        pushl   $\alloc
        call    ZAV_SwitchStackTo32
        testl   %eax, %eax
        jnz     2f
        .if     \nargs > 1
        pushl   12(%ebp)
        .endif
        pushl   8(%ebp)
        call    \target
        pushl   %eax
        pushl   $\freer
        call    ZAV_SwitchStackTo16
2:      leal    -12(%ebp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   \name, .-\name
        .endm

        FLAT_ENTRY STRATEGY_, ZAV_StackAlloc, ZAV_StackFree, qv_call_strategy, 1, 1
        FLAT_ENTRY USTRATEGY_, ZAV_UtilStackAlloc, ZAV_UtilStackFree, qv_call_ustrategy, 1, 1
        FLAT_ENTRY IDC_, ZAV_StackAlloc, ZAV_StackFree, qv_call_idc, 2, 0
        FLAT_ENTRY IRQHandler32, ZAV_IrqStackAlloc, ZAV_IrqStackFree, qv_call_irq, 1, 0

# void qv_kernel_call(void (*fn)(void*), void* arg): fn(arg) on the kernel stack. From a flat
# stack the flat pointer waits on the kernel stack during the call, and the descriptor has its
# own DPL there. A caller already on the kernel stack (the kernel routine returns to the same
# place) just makes the call.
        .globl  qv_kernel_call
        .type   qv_kernel_call, @function
qv_kernel_call:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    8(%ebp), %esi
        cmpl    $0, fInitStack
        je      2f
        cmpl    $0, intSwitchStack
        je      2f
        call    qv_switch_lock
        movl    %eax, %ebx
        movl    %esp, %edi
        pushl   $0
        call    *intSwitchStack
        cmpl    %esp, %edi
        je      1f
        pushl   %edi
        call    ZAV_RestoreSelDPL
        pushl   %ebx
        call    qv_switch_unlock
        addl    $4, %esp
        pushl   12(%ebp)
        call    *%esi
        addl    $4, %esp
        call    qv_switch_lock          # the flags as the service left them
        movl    %eax, %ebx
        call    ZAV_FixSelDPL
        call    *intSwitchStack         # the flat pointer is the argument
        pushl   %ebx
        call    qv_switch_unlock
        addl    $4, %esp
        jmp     3f
1:      pushl   %ebx
        call    qv_switch_unlock
        addl    $4, %esp
2:      pushl   12(%ebp)
        call    *%esi
        addl    $4, %esp
3:      leal    -12(%ebp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   qv_kernel_call, .-qv_kernel_call

        .section .note.GNU-stack,"",@progbits
