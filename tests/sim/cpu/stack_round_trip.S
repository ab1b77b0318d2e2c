# Round trip through the kernel's stack-switch routine, for the tests.
#
#   uint32_t stack_round_trip(uint32_t flat_top, void (*on_flat)(void))
# switches to flat_top, calls on_flat there, switches back. Answers 1 when %ebx, %esi, %edi
# and %ebp came back unchanged. Records in the globals below the stack pointers seen.
#
#   uint32_t stack_plain_return(void)
# calls the routine with 0 and nothing to return to; answers the change of %esp (0 expected).

        .data
        .globl  rt_native_before, rt_native_after, rt_flat_esp
rt_native_before:       .long 0
rt_native_after:        .long 0
rt_flat_esp:            .long 0
rt_fn:                  .long 0

        .text
        .globl  stack_round_trip
        .type   stack_round_trip, @function
stack_round_trip:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %eax
        movl    24(%esp), %ecx
        movl    %ecx, rt_fn
        movl    %esp, rt_native_before
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        pushl   %eax
        call    sim_kernel_stack_switch
        movl    %esp, rt_flat_esp
        call    *rt_fn
        pushl   $0
        call    sim_kernel_stack_switch
        movl    %esp, rt_native_after
        xorl    %eax, %eax
        cmpl    $0x11111111, %ebx
        jne     1f
        cmpl    $0x22222222, %esi
        jne     1f
        cmpl    $0x33333333, %edi
        jne     1f
        cmpl    $0x44444444, %ebp
        jne     1f
        movl    $1, %eax
1:      popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   stack_round_trip, .-stack_round_trip

        .globl  stack_plain_return
        .type   stack_plain_return, @function
stack_plain_return:
        movl    %esp, %ecx
        pushl   %ecx
        pushl   $0
        call    sim_kernel_stack_switch
        popl    %ecx
        movl    %esp, %eax
        subl    %ecx, %eax
        ret
        .size   stack_plain_return, .-stack_plain_return

        .section .note.GNU-stack,"",@progbits
