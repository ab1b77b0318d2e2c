/*
 * tavro_sim_switch_stack(stack_top, fn, arg): calls fn(arg) on the stack that ends at
 * stack_top and comes back on the caller's stack. %ebp holds the caller's frame across the
 * call (fn keeps it, as every callee must), so it is also how the old stack is found again.
 */
	.text
	.globl	tavro_sim_switch_stack
	.type	tavro_sim_switch_stack, @function
tavro_sim_switch_stack:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	8(%ebp), %eax
	movl	12(%ebp), %ecx
	movl	16(%ebp), %edx
	movl	%eax, %esp
	andl	$-16, %esp
	subl	$12, %esp
	pushl	%edx
	call	*%ecx
	leal	-12(%ebp), %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size	tavro_sim_switch_stack, . - tavro_sim_switch_stack

	.section .note.GNU-stack, "", @progbits
