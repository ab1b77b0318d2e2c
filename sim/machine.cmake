target_sources(tavro_sim PRIVATE harness.cpp driver_load.cpp)
# The harness hands the machine's DevHlp entry to the driver library linked with the test.
target_link_libraries(tavro_sim PUBLIC tavro_driver)

add_executable(tavro-machine main.cpp)
target_link_libraries(tavro-machine PRIVATE tavro_sim)
target_compile_options(tavro-machine PRIVATE -Wall -Wextra)
add_dependencies(tavro-machine tavro_image)
target_compile_definitions(tavro-machine PRIVATE TAVRO_SAMPLE_DIR="${CMAKE_BINARY_DIR}/sample")
