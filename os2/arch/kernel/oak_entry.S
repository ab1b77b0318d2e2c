# The system-call gate: every Linux system call of the system enters here by a near call on a
# task's 8 KB stack, with the number in %eax and the arguments in %ebx, %ecx, %edx, %esi, %edi
# and %ebp. The gate saves them as the register frame (pt_regs), calls the row of
# sys_call_table with the frame's first six words as its arguments, runs the exit work with
# the interrupt flag clear, and returns the frame's eax to the frame's eip. No privilege
# changes and no segment register is loaded: the words above the return address (xcs, eflags,
# esp, xss) are the caller's own stack and the gate never writes them.
#
# Every new task starts at ret_from_fork and leaves through the same exit.

        .set    NR_syscalls, 283        # the rows of sys_call_table (asserted where it is made)
        .set    ENOSYS, 38
        .set    EINTR, 4
        .set    TI_flags, 8             # thread_info
        .set    EAX, 24                 # pt_regs
        .set    ORIG_EAX, 36

        # thread_info flag bits
        .set    TIF_TRACE_OR_AUDIT, 0x81        # bits 0 and 7
        .set    TIF_NEED_RESCHED, 0x08
        .set    TIF_ALLWORK_MASK, 0xFFFF
        .set    TIF_WORK_MASK, 0xFF7E           # all work but tracing and auditing

        .macro  GET_THREAD_INFO reg
        movl    %esp, \reg
        andl    $-8192, \reg
        .endm

        .text

        .globl  QV_do_system_call
        .type   QV_do_system_call, @function
QV_do_system_call:
        jmp     system_call
        .size   QV_do_system_call, .-QV_do_system_call

        .globl  system_call
        .type   system_call, @function
system_call:
        pushl   %eax                    # orig_eax
        cld
        pushl   %es
        pushl   %ds
        pushl   %eax
        pushl   %ebp
        pushl   %edi
        pushl   %esi
        pushl   %edx
        pushl   %ecx
        pushl   %ebx
        GET_THREAD_INFO %ebp
        cmpl    $NR_syscalls, %eax
        jae     syscall_badsys
        testl   $TIF_TRACE_OR_AUDIT, TI_flags(%ebp)
        jnz     syscall_trace_entry
syscall_call:
        call    *sys_call_table(,%eax,4)
        movl    %eax, EAX(%esp)

# From here the checks run with interrupts disabled, so that a wake-up setting the
# rescheduling bit between a check and the return cannot be lost.
syscall_exit:
        call    qv_gate_cli
        movl    TI_flags(%ebp), %ecx
        testl   $TIF_ALLWORK_MASK, %ecx
        jz      restore_all
        testl   $TIF_TRACE_OR_AUDIT, %ecx
        jz      work_pending
        call    qv_gate_sti
        movl    %esp, %eax
        pushl   $1
        pushl   %eax
        call    qv_gate_trace
        addl    $8, %esp
        # fall into resume_userspace

        .globl  resume_userspace
resume_userspace:
        call    qv_gate_cli
        movl    TI_flags(%ebp), %ecx
        andl    $TIF_WORK_MASK, %ecx
        jz      restore_all

work_pending:
        testl   $TIF_NEED_RESCHED, %ecx
        jz      work_notifysig
work_resched:
        call    qv_gate_schedule
        call    qv_gate_cli
        movl    TI_flags(%ebp), %ecx
        andl    $TIF_WORK_MASK, %ecx
        jz      restore_all
        testl   $TIF_NEED_RESCHED, %ecx
        jnz     work_resched

# Other work: do_notify_resume with the gate's own frame, at every exit that has some. It
# acts on the signals of a program's call, clears the exec mark and reports the rest once
# per task.
work_notifysig:
        movl    %esp, %eax
        pushl   %ecx
        pushl   %eax
        call    qv_gate_notify
        addl    $8, %esp
        jmp     restore_all

syscall_trace_entry:
        movl    $-ENOSYS, EAX(%esp)
        movl    %esp, %eax
        pushl   $0
        pushl   %eax
        call    qv_gate_trace
        addl    $8, %esp
        movl    ORIG_EAX(%esp), %eax    # the tracer may have changed it
        cmpl    $NR_syscalls, %eax
        jb      syscall_call
        jmp     syscall_exit

syscall_badsys:
        movl    $-ENOSYS, EAX(%esp)
        jmp     resume_userspace

# Nothing restarts an interrupted call here: the restart codes (-512 to -514 and -516; -515
# is ENOIOCTLCMD) reach every caller as -EINTR.
restore_all:
        movl    EAX(%esp), %eax
        leal    516(%eax), %ecx
        cmpl    $4, %ecx
        ja      1f
        cmpl    $1, %ecx
        je      1f
        movl    $-EINTR, EAX(%esp)
1:      popl    %ebx
        popl    %ecx
        popl    %edx
        popl    %esi
        popl    %edi
        popl    %ebp
        popl    %eax
        addl    $12, %esp               # xds, xes, orig_eax: no segment is reloaded
        # Interrupts on for the return; the three dropped words hold the registers meanwhile.
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        call    qv_gate_sti
        popl    %edx
        popl    %ecx
        popl    %eax
        ret
        .size   system_call, .-system_call

# The first code of every new task: called at the task's saved stack pointer with the task
# that started it as argument, over the frame copy_thread built.
        .globl  ret_from_fork
        .type   ret_from_fork, @function
ret_from_fork:
        addl    $4, %esp                # the return address of the start
        call    qv_gate_schedule_tail   # its argument is on top
        addl    $4, %esp
        GET_THREAD_INFO %ebp
        jmp     syscall_exit
        .size   ret_from_fork, .-ret_from_fork

        .section .note.GNU-stack,"",@progbits
