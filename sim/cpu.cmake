# The processor: its token, interrupt flag and control registers, the interrupt controller and
# clock, traps, and the stack switches and thunks between driver and machine code.
target_sources(tavro_sim PRIVATE cpu/cpu.cpp cpu/clock.cpp cpu/interrupts.cpp
               cpu/control_regs.cpp cpu/traps.cpp cpu/stack_switch.S cpu/machine_thunks.S
               cpu/flat_stack.cpp cpu/flat_stack.S)
