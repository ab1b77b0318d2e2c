# long QV_SYSCALL0(u32 nr) .. QV_SYSCALL5(u32 nr, u32 a1, .., u32 a5): a system call through
# the gate with the number in %eax and the arguments in %ebx, %ecx, %edx, %esi and %edi; %ebp
# stays the caller's frame pointer. The gate hands %ebx to %ebp back from its frame, whose
# words the called function owns as its arguments and may have changed, so they are saved
# here for the caller. Argument registers not passed are cleared: no value of the caller
# reaches the call.

        .text

        .macro  QV_SYSCALL name, nargs
        .globl  \name
        .type   \name, @function
\name:
        pushl   %ebp
        pushl   %edi
        pushl   %esi
        pushl   %ebx
        movl    20(%esp), %eax
        .if     \nargs >= 1
        movl    24(%esp), %ebx
        .else
        xorl    %ebx, %ebx
        .endif
        .if     \nargs >= 2
        movl    28(%esp), %ecx
        .else
        xorl    %ecx, %ecx
        .endif
        .if     \nargs >= 3
        movl    32(%esp), %edx
        .else
        xorl    %edx, %edx
        .endif
        .if     \nargs >= 4
        movl    36(%esp), %esi
        .else
        xorl    %esi, %esi
        .endif
        .if     \nargs >= 5
        movl    40(%esp), %edi
        .else
        xorl    %edi, %edi
        .endif
        call    QV_do_system_call
        popl    %ebx
        popl    %esi
        popl    %edi
        popl    %ebp
        ret
        .size   \name, .-\name
        .endm

        QV_SYSCALL QV_SYSCALL0, 0
        QV_SYSCALL QV_SYSCALL1, 1
        QV_SYSCALL QV_SYSCALL2, 2
        QV_SYSCALL QV_SYSCALL3, 3
        QV_SYSCALL QV_SYSCALL4, 4
        QV_SYSCALL QV_SYSCALL5, 5

        .section .note.GNU-stack,"",@progbits
