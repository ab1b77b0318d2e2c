# tests of this area: tavro_test(name sources...)
tavro_test(sim_os2_test os2/events_test.cpp os2/threads_test.cpp os2/ports_test.cpp
           os2/screen_test.cpp)
tavro_test(sim_os2_devices_test os2/devices_test.cpp)
tavro_test(sim_os2_sechlp_test os2/sechlp_test.cpp)
tavro_test(sim_os2api_test os2/os2api_test.cpp)
