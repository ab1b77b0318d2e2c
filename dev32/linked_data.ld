/* For programs that link the driver's static library (the tests, the benchmarks): its data and
   bss in sections of their own between the program's, so that the machine can hand each new
   machine the driver as it was loaded (sim/driver_load.h). Added to the default script. */
SECTIONS
{
  .qv_linked_data : {
    __qv_linked_data_start = .;
    KEEP(*libtavro_driver.a:*(.data16.headers))
    KEEP(*libtavro_driver.a:*(.data16 .data16.*))
    *libtavro_driver.a:*(.data .data.*)
    __qv_linked_data_end = .;
  }
}
INSERT BEFORE .data;
SECTIONS
{
  .qv_linked_bss (NOLOAD) : {
    __qv_linked_bss_start = .;
    *libtavro_driver.a:*(.bss .bss.*)
    __qv_linked_bss_end = .;
  }
}
INSERT BEFORE .bss;
