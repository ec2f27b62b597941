# Every external name the driver's and the runtime's static libraries define
# must be declared by their public headers, or carry one of the libraries' own
# prefixes (Can, Sys, Con, Tmr, Tick, Sw, Hw and a capital): a program's own
# globals (rxCount, txIdle, ...) must not meet a library name at link time.
# cmake -DNM=... -DLIBRARIES="a;b" -DHEADERS="h1;h2" -P exported_names.cmake
set(declared)
foreach(header ${HEADERS})
  file(READ "${header}" text)
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${text}")
  list(APPEND declared ${words})
endforeach()
list(REMOVE_DUPLICATES declared)

set(stray)
set(count 0)
foreach(library ${LIBRARIES})
  execute_process(COMMAND "${NM}" -g --defined-only "${library}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${library}")
  endif()
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-TV-Z] [A-Za-z_][A-Za-z0-9_]*" entries "${listing}")
  foreach(entry ${entries})
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Z] " "" name "${entry}")
    math(EXPR count "${count} + 1")
    list(FIND declared "${name}" found)
    if(found EQUAL -1 AND NOT name MATCHES "^(Can|Sys|Con|Tmr|Tick|Sw|Hw)[A-Z]")
      list(APPEND stray "${name}")
    endif()
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no defined external names found in ${LIBRARIES}")
endif()
if(stray)
  list(JOIN stray " " stray_text)
  message(FATAL_ERROR "external names neither declared by a public header nor prefixed: ${stray_text}")
endif()
message(STATUS "${count} external names, each declared or prefixed")
