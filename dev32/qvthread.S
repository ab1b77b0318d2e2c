# The stack moves of the host's own threads: the first code of every task thread, a task
# thread's last exit, a run on a generic-pool stack, and the program loader's wait for a
# capture, which leaves its flat stack to the program it started (or takes it up again when
# no capture comes).

        .text

# int qv_run_on_pool_stack(void (*fn)(void)): fn on a generic-pool stack; -1 without one.
        .globl  qv_run_on_pool_stack
        .type   qv_run_on_pool_stack, @function
qv_run_on_pool_stack:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   $ZAV_StackAlloc
        call    ZAV_SwitchStackTo32
        testl   %eax, %eax
        jnz     1f
        call    *8(%ebp)
        pushl   $0
        pushl   $ZAV_StackFree
        call    ZAV_SwitchStackTo16
1:      leal    -12(%ebp), %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   qv_run_on_pool_stack, .-qv_run_on_pool_stack

# The routine of every task thread, on its kernel stack. The task's first code is called at
# the start's stack pointer with `prev` as its argument, so that the word on top of the stack
# is a return address it may discard.
        .globl  ZAV_TaskStub32
        .type   ZAV_TaskStub32, @function
ZAV_TaskStub32:
        pushl   $ZAV_TaskStackAlloc
        call    ZAV_SwitchStackTo32
        testl   %eax, %eax
        jnz     2f                      # the start was taken already
        # On the task's stack, 8 bytes below the start's stack pointer.
        subl    $8, %esp
        movl    %esp, %eax
        leal    4(%esp), %ecx
        pushl   %ecx
        pushl   %eax
        call    qv_task_begin
        addl    $8, %esp
        popl    %esi                    # eip
        popl    %edi                    # prev
        addl    $8, %esp                # the start's stack pointer
        pushl   %edi
        call    *%esi
        pushl   $0
        pushl   $ZAV_TaskStackFree
        call    ZAV_SwitchStackTo16
2:      call    qv_end_thread
        .size   ZAV_TaskStub32, .-ZAV_TaskStub32

# void ZAV_DoTaskExit(void): from the task's stack for good; the stack stays the task's.
        .globl  ZAV_DoTaskExit
        .type   ZAV_DoTaskExit, @function
ZAV_DoTaskExit:
        pushl   $0
        pushl   $ZAV_TaskStackFree
        call    ZAV_SwitchStackTo16
        call    qv_end_thread
        .size   ZAV_DoTaskExit, .-ZAV_DoTaskExit

# void ZAV_UtilStackWaitForCaptureAndExit(PDDStack* entry, u32 flag), on a util stack (flag 2:
# a pool stack, given back once captured) inside a request of the utility device. Back on the kernel stack, %esp is where the entry's own
# switch left it: that switch's saved %ebx, its return into the entry, its argument, then the
# entry's three saved registers below the entry's frame pointer (24 bytes up). Returning
# there as a failed switch would, with 0x0100 in %eax, completes the request at its stub.
# Without a capture the task's own stack is taken up again where it was left (%ebp holds the
# place across the wait), and the call returns to its caller: its task keeps a thread.
        .globl  ZAV_UtilStackWaitForCaptureAndExit
        .type   ZAV_UtilStackWaitForCaptureAndExit, @function
ZAV_UtilStackWaitForCaptureAndExit:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %esi
        movl    24(%esp), %edi
        movl    %esp, %ebp
        pushl   $0
        pushl   $ZAV_TaskStackFree
        call    ZAV_SwitchStackTo16
        pushl   %esi
        call    qv_wait_for_capture
        addl    $4, %esp
        testl   %eax, %eax
        jz      2f
        testl   %edi, %edi
        jz      1f
        # A pool caller's stack goes back to its pool (its base from the place left there).
        cmpl    $2, %edi
        jne     3f
        movl    %ebp, %eax
        andl    $0xFFFFE000, %eax
        pushl   %eax
        call    qv_leave_pool_stack
        addl    $4, %esp
3:      leal    24(%esp), %ebp
        movl    4(%esp), %ecx
        addl    $12, %esp
        movl    $0x0100, %eax
        jmp     *%ecx
1:      call    qv_end_thread
2:      pushl   $qv_resume_task_stack
        call    ZAV_SwitchStackTo32
        movl    %ebp, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   ZAV_UtilStackWaitForCaptureAndExit, .-ZAV_UtilStackWaitForCaptureAndExit

# The allocator of the way back: the place on the task's stack that %ebp holds (the switch
# writes its three words below it).
        .type   qv_resume_task_stack, @function
qv_resume_task_stack:
        movl    %ebp, %eax
        ret
        .size   qv_resume_task_stack, .-qv_resume_task_stack

        .section .note.GNU-stack,"",@progbits
