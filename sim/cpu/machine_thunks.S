# Entries of the machine's imports. The driver may execute a privileged instruction (a call
# into the machine) while it runs on one of its flat 8 KB stacks; machine code must not run
# there, so each entry moves back to the thread's own native stack first, as OS/2 code runs
# on the kernel stack. The place to use is the native stack pointer the kernel stack-switch
# routine saved when the driver left it; while the machine code runs the thread counts as
# back on its native stack (the slot is cleared), and the slot is restored on the way out,
# so a switch made by driver code the machine calls nests correctly.
#
#   sim_machine_call_sp()  -> 0 when already on the native stack, else the saved pointer

        .macro  MACHINE_ENTRY name, target, nargs, caller=0
        .text
        .globl  \name
        .type   \name, @function
\name:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        subl    $12, %esp
        call    sim_machine_call_sp
        testl   %eax, %eax
        jz      1f
        movl    %eax, %ebx              # the saved native pointer, restored afterwards
        movl    %esp, %esi              # the flat stack
        call    sim_stack_switch_slot
        movl    $0, (%eax)
        leal    -64(%ebx), %eax         # below anything the switch left there
        andl    $-16, %eax
        movl    %eax, %esp
        jmp     2f
1:      xorl    %ebx, %ebx
        movl    %esp, %esi
        andl    $-16, %esp
2:      subl    $16, %esp
        .if \nargs > 0
        movl    8(%ebp), %ecx
        movl    %ecx, 0(%esp)
        .endif
        .if \nargs > 1
        movl    12(%ebp), %ecx
        movl    %ecx, 4(%esp)
        .endif
        .if \nargs > 2
        movl    16(%ebp), %ecx
        movl    %ecx, 8(%esp)
        .endif
        .if \caller                    # the driver's return address, after the arguments
        movl    4(%ebp), %ecx
        movl    %ecx, (\nargs * 4)(%esp)
        .endif
        call    \target
        movl    %esi, %esp
        testl   %ebx, %ebx
        jz      3f
        movl    %eax, %edi              # the answer
        call    sim_stack_switch_slot
        movl    %ebx, (%eax)
        movl    %edi, %eax
3:      addl    $12, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   \name, .-\name
        .endm

        MACHINE_ENTRY sim_entry_hlt, sim_cpu_hlt, 0
        MACHINE_ENTRY sim_entry_deferred_park, sim_cpu_deferred_park, 0
        MACHINE_ENTRY sim_entry_in8, sim_cpu_in8, 1
        MACHINE_ENTRY sim_entry_in16, sim_cpu_in16, 1
        MACHINE_ENTRY sim_entry_in32, sim_cpu_in32, 1
        MACHINE_ENTRY sim_entry_out8, sim_cpu_out8, 2
        MACHINE_ENTRY sim_entry_out16, sim_cpu_out16, 2
        MACHINE_ENTRY sim_entry_out32, sim_cpu_out32, 2
        MACHINE_ENTRY sim_entry_sgdt, sim_cpu_sgdt, 1
        MACHINE_ENTRY sim_entry_callf16, sim_cpu_callf16, 2
        MACHINE_ENTRY sim_entry_clts, sim_cpu_clts, 0
        MACHINE_ENTRY sim_entry_readcr, sim_cpu_readcr, 1
        MACHINE_ENTRY sim_entry_writecr, sim_cpu_writecr, 2
        MACHINE_ENTRY sim_entry_invlpg, sim_cpu_invlpg, 1
        MACHINE_ENTRY sim_entry_rdmsr, sim_cpu_rdmsr, 3
        MACHINE_ENTRY sim_entry_cpuid, sim_cpu_cpuid, 2, 1
        MACHINE_ENTRY sim_entry_rdtsc, sim_cpu_rdtsc, 2, 1
        MACHINE_ENTRY sim_entry_eflags_toggles, sim_cpu_eflags_toggles, 1
        MACHINE_ENTRY sim_entry_wrmsr, sim_cpu_wrmsr, 3

# The interrupt flag (sim_cpu_flags, see sim/cpu/cpu.h): leaf routines that run on whatever stack
# the driver is on. Each change is one instruction, so the holder's park signal, which runs
# on this same thread, sees the word either before or after it, never in between. Setting IF
# takes a stop deferred while it was clear, in machine code back on the native stack.

        .set    FLAG_IF, 0x200
        .set    FLAG_PARK_DEFERRED, 0x1

        .text
        .globl  sim_flags_cli
        .type   sim_flags_cli, @function
sim_flags_cli:
        andl    $~FLAG_IF, sim_cpu_flags
        ret
        .size   sim_flags_cli, .-sim_flags_cli

        .globl  sim_flags_sti
        .type   sim_flags_sti, @function
sim_flags_sti:
        orl     $FLAG_IF, sim_cpu_flags
        testl   $FLAG_PARK_DEFERRED, sim_cpu_flags
        jnz     sim_entry_deferred_park
        ret
        .size   sim_flags_sti, .-sim_flags_sti

        .globl  sim_flags_save
        .type   sim_flags_save, @function
sim_flags_save:
        movl    sim_cpu_flags, %eax
        andl    $FLAG_IF, %eax
        orl     $0x2, %eax              # EFLAGS bit 1 always reads 1
        ret
        .size   sim_flags_save, .-sim_flags_save

        .globl  sim_flags_restore
        .type   sim_flags_restore, @function
sim_flags_restore:
        testl   $FLAG_IF, 4(%esp)
        jz      sim_flags_cli
        jmp     sim_flags_sti
        .size   sim_flags_restore, .-sim_flags_restore

        .section .note.GNU-stack,"",@progbits
