# tests of this area: tavro_test(name sources...)
tavro_test(sim_machine_test machine_test.cpp)
