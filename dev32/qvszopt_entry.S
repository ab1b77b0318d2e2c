/*
 * Register-convention entries behind the lock and semaphore fast paths. The fast path passes
 * the lock word or the semaphore in %eax and expects every other register back unchanged
 * (the flags excepted), so these entries save what the plain calling convention lets a
 * callee destroy.
 */
	.text

#define RW_LOCK_BIAS 0x01000000

/*
 * A reader found a writer: give the unit back, wait until the word admits readers again,
 * and retry the decrement.
 */
	.globl	__read_lock_failed
	.type	__read_lock_failed, @function
__read_lock_failed:
1:	lock; incl (%eax)
2:	pause
	cmpl	$1, (%eax)
	jl	2b
	lock; decl (%eax)
	js	1b
	ret
	.size	__read_lock_failed, . - __read_lock_failed

/*
 * A writer found readers or a writer: give the bias back, wait until the lock is wholly
 * free, and retry the subtraction.
 */
	.globl	__write_lock_failed
	.type	__write_lock_failed, @function
__write_lock_failed:
1:	lock; addl $RW_LOCK_BIAS, (%eax)
2:	pause
	cmpl	$RW_LOCK_BIAS, (%eax)
	jne	2b
	lock; subl $RW_LOCK_BIAS, (%eax)
	jnz	1b
	ret
	.size	__write_lock_failed, . - __write_lock_failed

/*
 * The semaphore entries pass %eax on as the stack argument of the slow path. The call is
 * made with the stack 16-byte aligned, as compiled code expects; %ebp keeps the frame.
 * KEEP_EAX selects whether %eax comes back unchanged or carries the slow path's answer.
 */
.macro SEMAPHORE_ENTRY name, target, keep_eax
	.globl	\name
	.type	\name, @function
\name:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ecx
	pushl	%edx
	pushl	%eax
	andl	$-16, %esp
	subl	$12, %esp
	pushl	%eax
	call	\target
.if \keep_eax
	movl	-12(%ebp), %eax
.endif
	movl	-8(%ebp), %edx
	movl	-4(%ebp), %ecx
	movl	%ebp, %esp
	popl	%ebp
	ret
	.size	\name, . - \name
.endm

	SEMAPHORE_ENTRY __down_failed, __down, 1
	SEMAPHORE_ENTRY __down_failed_interruptible, __down_interruptible, 0
	SEMAPHORE_ENTRY __down_failed_trylock, __down_trylock, 0
	SEMAPHORE_ENTRY __up_wakeup, __up, 1

	.section .note.GNU-stack, "", @progbits
