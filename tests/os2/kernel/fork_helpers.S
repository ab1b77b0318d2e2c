# The first code of a child made by a fork-type call of the tests, where its frame's eip leads
# after the gate's exit: it records %eax (the child's result of the call) and ends the task.

        .text
        .globl  fork_child_entry
        .type   fork_child_entry, @function
fork_child_entry:
        movl    %eax, fork_child_eax
        movl    $1, fork_child_ran
        andl    $-16, %esp
        pushl   $0
        call    qv_test_child_exit
        .size   fork_child_entry, .-fork_child_entry

        .data
        .globl  fork_child_eax, fork_child_ran
fork_child_eax: .long 0xEEEEEEEE
fork_child_ran: .long 0

        .section .note.GNU-stack,"",@progbits
