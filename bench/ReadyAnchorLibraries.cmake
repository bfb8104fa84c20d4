# Writes the linker options that make ReadyAnchor load what the main program loads at start: one
# -l:SONAME for each library the program names as needed, in its order.
# cmake -DPROGRAM=bin/Quillbeacon -DREADELF=readelf -DOUTPUT=file -P ReadyAnchorLibraries.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
if(failed OR NOT needed)
  message(FATAL_ERROR "cannot read the libraries of ${PROGRAM}")
endif()
set(options "")
foreach(line IN LISTS needed)
  string(REGEX REPLACE ".*\\[([^]]+)\\]$" "\\1" library "${line}")
  string(APPEND options "-l:${library}\n")
endforeach()
# Written only when it changed, so that the anchor is linked again only then.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${options}" @ONLY)
