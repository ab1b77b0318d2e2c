# The drives, the services on their objects and the metadata behind them, the daemon program.
target_sources(tavro_sim PRIVATE drives/drives.cpp drives/drivefs.cpp drives/eastore.cpp
               drives/daemon.cpp)
