# Warning and sanitizer flags shared by every target of the project.
add_library(QuillbeaconOptions INTERFACE)
target_compile_options(QuillbeaconOptions INTERFACE -Wall -Wextra)
# When optimising, GCC 12 reports overlaps inside the standard library's own inlined string code
# (a literal + a temporary string) that are not there, a page of them per file that builds a
# string that way: the warning is off for its optimised builds. It also reports overflows in
# inlined string and vector code, and unset std::optional values read after a check, that are
# not there; those stay warnings, never errors.
set(_gcc12_optimised
    $<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<NOT:$<CONFIG:Debug>>>)
target_compile_options(QuillbeaconOptions INTERFACE $<${_gcc12_optimised}:-Wno-restrict>)
if(QUILLBEACON_WERROR)
  target_compile_options(QuillbeaconOptions INTERFACE -Werror)
  target_compile_options(
    QuillbeaconOptions
    INTERFACE $<${_gcc12_optimised}:-Wno-error=stringop-overflow -Wno-error=array-bounds
              -Wno-error=maybe-uninitialized>)
endif()

if(QUILLBEACON_SANITIZE AND QUILLBEACON_TSAN)
  message(FATAL_ERROR "Choose either the address/undefined sanitizers or the thread sanitizer")
endif()

if(QUILLBEACON_FUZZ)
  if(QUILLBEACON_SANITIZE OR QUILLBEACON_TSAN)
    message(FATAL_ERROR "The fuzzing configuration brings its own sanitizers")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "Fuzzing needs clang++ 16 or later (-DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  # Everything is instrumented for coverage and checked; only the fuzz targets link libFuzzer.
  set(_fuzz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
            -fno-omit-frame-pointer)
  add_compile_options(${_fuzz})
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUILLBEACON_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(QUILLBEACON_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quillbeacon_library(NAME SOURCES... [DEPENDS libs...]): one static library of the project,
# position-independent so that a shared library (the address-book stand-in) can be built on it.
function(quillbeacon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE QuillbeaconOptions)
endfunction()
