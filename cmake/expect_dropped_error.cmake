# Compiles SOURCE with the project's flags and expects the compiler to refuse
# it for each dropped error kind listed in KINDS ('|'-separated).
#   cmake -DCXX=... -DFLAGS=... -DINCLUDE=... -DSOURCE=... -DKINDS=... -P expect_dropped_error.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(ENV{LC_ALL} C)
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} -I${INCLUDE} ${SOURCE}
  RESULT_VARIABLE rc
  ERROR_VARIABLE out
  OUTPUT_VARIABLE out_stdout)
if(rc EQUAL 0)
  message(FATAL_ERROR "a dropped error compiled:\n${out}")
endif()
string(REPLACE "|" ";" kinds "${KINDS}")
foreach(kind IN LISTS kinds)
  string(FIND "${out}" "error: ignoring returned value of type '${kind}'" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no error for a dropped ${kind}:\n${out}")
  endif()
endforeach()
