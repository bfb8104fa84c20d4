# Fails when the main program names, among the libraries loaded at its start, one that start-up
# never calls: the HTTP, image and GLib libraries (and everything under them) are loaded on first
# use. cmake -DPROGRAM=bin/Quillbeacon -DREADELF=readelf -P StartLibraries.cmake
execute_process(COMMAND ${READELF} -d ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed OR NOT dynamic MATCHES "NEEDED")
  message(FATAL_ERROR "cannot read the libraries of ${PROGRAM}")
endif()
foreach(library libcurl libvips libglib libgobject)
  if(dynamic MATCHES "NEEDED[^\n]*\\[${library}[.-]")
    message(FATAL_ERROR "${PROGRAM} loads ${library} at start")
  endif()
endforeach()
