# Warning and sanitizer flags shared by every target of the project.
add_library(QuillbeaconOptions INTERFACE)
target_compile_options(QuillbeaconOptions INTERFACE -Wall -Wextra)
if(QUILLBEACON_WERROR)
  target_compile_options(QuillbeaconOptions INTERFACE -Werror)
  # When optimising, GCC 12 reports overlaps and overflows inside the standard library's own
  # inlined string and vector code that are not there; they stay warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(
      QuillbeaconOptions
      INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wno-error=restrict -Wno-error=stringop-overflow
                -Wno-error=array-bounds>)
  endif()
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
