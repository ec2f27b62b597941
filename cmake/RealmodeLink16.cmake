# Links a 16-bit image with ld86 and keeps its symbol map (ld86 prints it):
# cmake -DLD86=... -DOUTPUT=NAME.com -DMAP=NAME.map -DINPUTS="a.o|b.a|..." -P RealmodeLink16.cmake
string(REPLACE "|" ";" INPUTS "${INPUTS}")
execute_process(COMMAND ${LD86} -d -T100 -M -o ${OUTPUT} ${INPUTS}
                OUTPUT_FILE ${MAP} ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "ld86 failed for ${OUTPUT}:\n${errors}")
endif()
