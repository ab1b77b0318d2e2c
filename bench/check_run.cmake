# Runs one benchmark and checks what it printed:
#   cmake -DBENCH=<executable> [-DSHORT=1] -P check_run.cmake
# It must end with status 0 and print at least one figure, and every line of its standard
# output must be a figure `NAME: VALUE UNIT...` or a ratio `ratio NAME: VALUE...` whose VALUE
# is a plain number: above zero for a figure, and for a ratio at least zero (its precision may
# round it to zero; the figures it divides may not be). SHORT runs it in its short mode.
if(NOT BENCH)
  message(FATAL_ERROR "check_run.cmake: no BENCH given")
endif()
get_filename_component(name "${BENCH}" NAME)
if(SHORT)
  set(ENV{TAVRO_BENCH_SHORT} 1)
endif()

execute_process(COMMAND "${BENCH}" OUTPUT_VARIABLE out RESULT_VARIABLE rc ECHO_OUTPUT_VARIABLE)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "${name}: ended with ${rc}")
endif()

string(REPLACE ";" "\\;" out "${out}")
string(REPLACE "\n" ";" lines "${out}")
set(figures 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^(ratio )?([^ :]+): ([0-9]+(\\.[0-9]+)?)( .*)?$")
    message(FATAL_ERROR "${name}: not a figure: ${line}")
  endif()
  set(ratio "${CMAKE_MATCH_1}")
  set(figure "${CMAKE_MATCH_2}")
  set(value "${CMAKE_MATCH_3}")
  if(NOT ratio AND NOT value MATCHES "[1-9]")
    message(FATAL_ERROR "${name}: ${figure} measured nothing: ${line}")
  endif()
  math(EXPR figures "${figures} + 1")
endforeach()
if(figures EQUAL 0)
  message(FATAL_ERROR "${name}: printed no figure")
endif()
