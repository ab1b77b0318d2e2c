# Physical memory, the address space, the VM services and the descriptor table.
target_sources(tavro_sim PRIVATE memory/address_space.cpp memory/physmem.cpp memory/vm.cpp
               memory/gdt.cpp)
