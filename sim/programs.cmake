# OS/2 programs and the built-in programs they run.
target_sources(tavro_sim PRIVATE programs/programs.cpp)
