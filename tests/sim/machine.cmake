tavro_test(sim_machine_test machine/machine_test.cpp)
tavro_test(sim_os2_drives_test machine/drives_test.cpp)
tavro_test(sim_os2_devices_test machine/devices_test.cpp)
tavro_test(sim_os2_daemon_test machine/daemon_test.cpp)
