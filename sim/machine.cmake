# sources of this area: target_sources(tavro_sim PRIVATE ...)
target_sources(tavro_sim PRIVATE loader.cpp)
target_sources(tavro_sim PRIVATE flat_stack.cpp flat_stack.S)
