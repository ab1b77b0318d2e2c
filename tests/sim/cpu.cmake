# tests of this area: tavro_test(name sources...)
tavro_test(sim_cpu_test cpu/token_test.cpp cpu/interrupts_test.cpp cpu/stack_switch_test.cpp
           cpu/stack_round_trip.S cpu/host_cpu_test.cpp cpu/interrupt_flag_test.cpp cpu/clock_test.cpp)
