# tests of this area: tavro_test(name sources...)
tavro_test(sim_cpu_test cpu/token_test.cpp)
