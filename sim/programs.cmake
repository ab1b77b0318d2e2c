# OS/2 programs: program files, their processes and the registry of built-in programs.
target_sources(tavro_sim PRIVATE programs/programs.cpp programs/door.cpp programs/init_program.cpp)
