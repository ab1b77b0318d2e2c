# Callers of the system-call gate that C++ cannot write: chosen words above the return address,
# chosen callee-saved registers, and a start through ret_from_fork on a stack of its own.

        .text

# u32 gate_with_slots(u32 nr, u32 eflags_word): the gate entered with eflags_word where the
# frame's eflags slot lies (xcs, esp and xss 0) and no arguments.
        .globl  gate_with_slots
gate_with_slots:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        movl    20(%esp), %eax
        movl    24(%esp), %ecx
        pushl   $0                      # xss
        pushl   $0                      # esp
        pushl   %ecx                    # eflags
        pushl   $0                      # xcs
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        call    QV_do_system_call
        addl    $16, %esp
        popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ebx
        ret

# u32 registers_after_syscall5(u32 nr): QV_SYSCALL5(nr, 1, 2, 3, 4, 5) with known values in
# %ebx, %esi, %edi and %ebp; answers a mask of those that came back changed (bits 0 to 3) and
# leaves the call's result in gate_result.
        .globl  registers_after_syscall5
registers_after_syscall5:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        movl    20(%esp), %eax
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        pushl   $5
        pushl   $4
        pushl   $3
        pushl   $2
        pushl   $1
        pushl   %eax
        call    QV_SYSCALL5
        addl    $24, %esp
        movl    %eax, gate_result
        xorl    %eax, %eax
        cmpl    $0x11111111, %ebx
        je      1f
        orl     $1, %eax
1:      cmpl    $0x22222222, %esi
        je      2f
        orl     $2, %eax
2:      cmpl    $0x33333333, %edi
        je      3f
        orl     $4, %eax
3:      cmpl    $0x44444444, %ebp
        je      4f
        orl     $8, %eax
4:      popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ebx
        ret

# void start_child(u32 child_esp): a new task's start as the host's task stub makes it: at
# child_esp lie a return address and the starting task, with the child's frame above; the
# child's eip is child_landing, which notes %eax and comes back here.
        .globl  start_child
start_child:
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %ebp
        movl    %esp, parent_esp
        movl    20(%esp), %esp
        jmp     ret_from_fork

        .globl  child_landing
child_landing:
        movl    %eax, child_eax
        movl    $1, child_landed
        movl    parent_esp, %esp
        popl    %ebp
        popl    %edi
        popl    %esi
        popl    %ebx
        ret

        .data
        .globl  gate_result, child_eax, child_landed
gate_result:    .long 0
child_eax:      .long 0xEEEEEEEE
child_landed:   .long 0
parent_esp:     .long 0

        .section .note.GNU-stack,"",@progbits
