# The kernel's stack-switch routine, as the driver finds it through the DOS tables.
#
#   void sim_kernel_stack_switch(uint32_t flat_sp)     argument pushed, popped by the routine
#
# Non-zero: remembers where the caller's native stack will be once the routine has returned
# (argument popped) and returns with %esp = flat_sp. Zero: returns with %esp = that remembered
# native stack pointer. A thread has one slot: a switch made while already away keeps the
# native pointer, and a return with nothing remembered is a plain return. Only %eax, %ecx,
# %edx and %esp change. The caller has interrupts disabled.

        .text
        .globl  sim_kernel_stack_switch
        .type   sim_kernel_stack_switch, @function
sim_kernel_stack_switch:
        call    sim_stack_switch_slot   # %eax = the calling thread's slot
        movl    (%esp), %ecx            # return address
        movl    4(%esp), %edx           # argument
        testl   %edx, %edx
        jz      .Lback
        cmpl    $0, (%eax)
        jne     .Lswitch
        movl    %esp, (%eax)
        addl    $8, (%eax)
.Lswitch:
        movl    %edx, %esp
        jmp     *%ecx
.Lback:
        movl    (%eax), %edx
        testl   %edx, %edx
        jz      .Lnothing
        movl    $0, (%eax)
        movl    %edx, %esp
        jmp     *%ecx
.Lnothing:
        ret     $4
        .size   sim_kernel_stack_switch, .-sim_kernel_stack_switch

        .section .note.GNU-stack,"",@progbits
