# sources of this area: target_sources(tavro_sim PRIVATE ...)
target_sources(tavro_sim PRIVATE loader.cpp machine.cpp devhlp.cpp imports.cpp machine_thunks.S)
target_sources(tavro_sim PRIVATE flat_stack.cpp flat_stack.S)
target_sources(tavro_sim PRIVATE harness.cpp)
# The harness hands the machine's DevHlp entry to the driver library linked with the test.
target_link_libraries(tavro_sim PUBLIC tavro_driver)

add_executable(tavro-machine main.cpp)
target_link_libraries(tavro-machine PRIVATE tavro_sim)
target_compile_options(tavro-machine PRIVATE -Wall -Wextra)
add_dependencies(tavro-machine tavro_image)
# The OS/2 system: drives, files, devices, programs, the driver loader and the ring-3 API.
target_sources(tavro_sim PRIVATE drives.cpp files.cpp devices.cpp programs.cpp os2api.cpp config.cpp)
target_compile_definitions(tavro-machine PRIVATE TAVRO_SAMPLE_DIR="${CMAKE_BINARY_DIR}/sample")
# The daemon program, the drive services and metadata behind it, the security helpers.
target_sources(tavro_sim PRIVATE eastore.cpp drivefs.cpp daemon.cpp sechlp.cpp)
# The Resource Manager's device.
target_sources(tavro_sim PRIVATE resmgr.cpp)
