# tests of this area: tavro_test(name sources...)
tavro_test(sim_memory_test memory/physmem_test.cpp memory/vm_test.cpp memory/gdt_test.cpp)
