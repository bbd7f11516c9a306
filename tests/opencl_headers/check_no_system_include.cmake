# Fails when a source of the project names a header of the system's CL/
# folder in a preprocessor line (#include, __has_include). The one exception
# is the check that compares the project's declarations with those headers.
# Run as: cmake -DSOURCE_DIR=<checkout> -P check_no_system_include.cmake
set(exempt ${SOURCE_DIR}/tests/opencl_headers/system_declarations.cpp)
set(patterns)
foreach(folder IN ITEMS src tests bench examples)
  foreach(extension IN ITEMS h hh hpp hxx c cc cpp cxx in cl)
    list(APPEND patterns ${SOURCE_DIR}/${folder}/*.${extension})
  endforeach()
endforeach()
file(GLOB_RECURSE sources ${patterns})
list(REMOVE_ITEM sources ${exempt})
list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()

set(offenders)
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "^[ \t]*#.*[<\"][ \t]*CL/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
    list(APPEND offenders "${name}: ${line}")
  endforeach()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " listing)
  message(FATAL_ERROR "sources include the system's OpenCL headers; declare what is needed "
                      "in src/gpu/opencl_types.h instead:\n  ${listing}")
endif()
message(STATUS "${count} sources checked, none includes a CL/ header")
