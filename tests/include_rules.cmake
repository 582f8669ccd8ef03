# The include rules of the folders, checked over every source: a lower layer never
# includes a higher one, app and io reach the compression library only through its deflux
# front end, and the inference library's insides are reached only from inside it (its users
# see <MNN/...>). Included by the tests' CMakeLists, this file registers the check; run with
# cmake -P (ROOT set to the source folder), it is the check.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME IncludeRules COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

# folder | the quoted includes it may name (prefixes) | whether it may include <MNN/...>
set(rules
  "app|app/,io/,quorin/deflux.hpp|yes"
  "io|io/,quorin/deflux.hpp|no"
  "quorin|quorin/|no"
  "inference_ext/include|-|yes"
  "inference_ext/core|core/,mnn_schema_generated.h|yes"
  "inference_ext/cpu|core/,cpu/,mnn_schema_generated.h|yes"
  "inference_ext/opencl|core/,opencl/,mnn_schema_generated.h|yes")

set(broken "")
foreach(rule ${rules})
  string(REPLACE "|" ";" fields "${rule}")
  list(GET fields 0 folder)
  list(GET fields 1 allowed)
  list(GET fields 2 public_headers)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB_RECURSE sources "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp" "${ROOT}/${folder}/*.h")
  foreach(source ${sources})
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">].*$" "\\1\\2" target "${line}")
      string(SUBSTRING "${target}" 0 1 quote)
      string(SUBSTRING "${target}" 1 -1 name)
      set(ok FALSE)
      if(quote STREQUAL "<")
        # Headers of the system and of other libraries; the inference library's public
        # ones only where the folder may use them.
        if(NOT name MATCHES "^MNN/" OR public_headers STREQUAL "yes")
          set(ok TRUE)
        endif()
      else()
        foreach(prefix ${allowed})
          string(LENGTH "${prefix}" length)
          string(SUBSTRING "${name}" 0 ${length} head)
          if(head STREQUAL prefix)
            set(ok TRUE)
          endif()
        endforeach()
      endif()
      if(NOT ok)
        file(RELATIVE_PATH shown "${ROOT}" "${source}")
        string(APPEND broken "  ${shown}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# The one unit that names the backends may include all of the library.
file(STRINGS "${ROOT}/inference_ext/Registration.cpp" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
foreach(line ${lines})
  if(NOT line MATCHES "\"(core|cpu|opencl)/")
    string(APPEND broken "  inference_ext/Registration.cpp: ${line}\n")
  endif()
endforeach()

if(broken)
  message(FATAL_ERROR "includes that cross a folder's edge:\n${broken}")
endif()
