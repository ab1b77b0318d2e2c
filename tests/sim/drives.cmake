# tests of this area: tavro_test(name sources...)
tavro_test(sim_os2_drives_test drives/drives_test.cpp)
tavro_test(sim_os2_daemon_test drives/daemon_test.cpp)
tavro_test(sim_os2_drivefs_test drives/drivefs_test.cpp)
