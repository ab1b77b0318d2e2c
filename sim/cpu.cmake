# sources of this area: target_sources(tavro_sim PRIVATE ...)
target_sources(tavro_sim PRIVATE cpu.cpp events.cpp threads.cpp clock.cpp interrupts.cpp
               ports.cpp control_regs.cpp traps.cpp stack_switch.S)
