# sources of this area: target_sources(tavro_sim PRIVATE ...)
target_sources(tavro_sim PRIVATE loader.cpp)
