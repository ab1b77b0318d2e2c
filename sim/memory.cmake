# sources of this area: target_sources(tavro_sim PRIVATE ...)
