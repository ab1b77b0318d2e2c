# The OS/2 system: the DevHlp entry and imports, threads and events, ports and screen, files,
# devices, the Dos* API, the Resource Manager, the security helpers, the image loader and
# CONFIG.SYS's driver loader.
target_sources(tavro_sim PRIVATE os2/devhlp.cpp os2/imports.cpp os2/threads.cpp os2/events.cpp
               os2/ports.cpp os2/screen.cpp os2/files.cpp os2/devices.cpp os2/os2api.cpp
               os2/resmgr.cpp os2/sechlp.cpp os2/loader.cpp os2/config.cpp)
