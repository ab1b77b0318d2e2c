# sources of this area: target_sources(tavro_sim PRIVATE ...)
target_sources(tavro_sim PRIVATE physmem.cpp vm.cpp gdt.cpp screen.cpp)
