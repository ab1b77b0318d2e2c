tavro_test(sim_machine_test machine/machine_test.cpp)
