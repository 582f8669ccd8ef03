# The include rules of the folders, checked over every source: a lower layer never
# includes a higher one, app and io reach the compression library only through its deflux
# front end, and the inference library's insides are reached only from inside it (its users
# see <MNN/...>). Included by the tests' CMakeLists, this file registers the check; run with
# cmake -P (ROOT set to the source folder), it is the check; run with FIXTURE set to a tree
# whose refused includes are marked "// refused", it runs the check on that tree and
# requires it to fail naming exactly the marked ones.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  add_test(NAME IncludeRules COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME IncludeRulesRefusals
           COMMAND ${CMAKE_COMMAND} -DFIXTURE=${CMAKE_CURRENT_SOURCE_DIR}/data/include_rules
                   -P ${CMAKE_CURRENT_LIST_FILE})
  return()
endif()

set(include_line "^[ \t]*#[ \t]*include[ \t]*[\"<]")

if(DEFINED FIXTURE)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE status ERROR_VARIABLE said)
  set(wrong "")
  if(status EQUAL 0)
    string(APPEND wrong "  the check passed\n")
  endif()
  file(GLOB_RECURSE sources RELATIVE "${FIXTURE}" "${FIXTURE}/*.cpp" "${FIXTURE}/*.hpp" "${FIXTURE}/*.h")
  foreach(source ${sources})
    file(STRINGS "${FIXTURE}/${source}" lines REGEX "${include_line}")
    foreach(line ${lines})
      string(FIND "${said}" "  ${source}: ${line}\n" at)
      if(line MATCHES "// refused" AND at EQUAL -1)
        string(APPEND wrong "  not named: ${source}: ${line}\n")
      elseif(NOT line MATCHES "// refused" AND NOT at EQUAL -1)
        string(APPEND wrong "  named but allowed: ${source}: ${line}\n")
      endif()
    endforeach()
  endforeach()
  if(wrong)
    message(FATAL_ERROR "the include check on ${FIXTURE}:\n${wrong}its output:\n${said}")
  endif()
  return()
endif()

# folder (or single file) | the includes it may name, quoted or in angle brackets (prefixes)
# | whether it may include <MNN/...>
set(rules
  "app|app/,io/,quorin/deflux.hpp|yes"
  "io|io/,quorin/deflux.hpp|no"
  "quorin|quorin/|no"
  "inference_ext/include|-|yes"
  "inference_ext/core|core/,mnn_schema_generated.h|yes"
  "inference_ext/cpu|core/,cpu/,mnn_schema_generated.h|yes"
  "inference_ext/opencl|core/,opencl/,mnn_schema_generated.h|yes"
  # The one unit that names the backends may include all of the library.
  "inference_ext/Registration.cpp|core/,cpu/,opencl/|yes")

# The project's own names. An include in angle brackets that begins with one of them is
# held to the rules as a quoted one is; any other (the system's headers and other
# libraries') is allowed, <MNN/...> where the folder may use the library's public headers.
set(own_names app/ io/ quorin/ inference_ext/ core/ cpu/ opencl/ mnn_schema_generated.h)

# True in `out` when `name` begins with one of the prefixes in the list `prefixes`.
function(begins_with_any name prefixes out)
  foreach(prefix ${prefixes})
    string(LENGTH "${prefix}" length)
    string(SUBSTRING "${name}" 0 ${length} head)
    if(head STREQUAL prefix)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

set(broken "")
foreach(rule ${rules})
  string(REPLACE "|" ";" fields "${rule}")
  list(GET fields 0 folder)
  list(GET fields 1 allowed)
  list(GET fields 2 public_headers)
  string(REPLACE "," ";" allowed "${allowed}")
  if(IS_DIRECTORY "${ROOT}/${folder}")
    file(GLOB_RECURSE sources "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.hpp" "${ROOT}/${folder}/*.h")
  elseif(EXISTS "${ROOT}/${folder}")
    set(sources "${ROOT}/${folder}")
  else()
    set(sources "")
  endif()
  foreach(source ${sources})
    file(STRINGS "${source}" lines REGEX "${include_line}")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<])([^\">]*)[\">].*$" "\\1\\2" target "${line}")
      string(SUBSTRING "${target}" 0 1 quote)
      string(SUBSTRING "${target}" 1 -1 name)
      begins_with_any("${name}" "${own_names}" own)
      if(quote STREQUAL "<" AND name MATCHES "^MNN/")
        set(ok FALSE)
        if(public_headers STREQUAL "yes")
          set(ok TRUE)
        endif()
      elseif(quote STREQUAL "<" AND NOT own)
        set(ok TRUE)
      else()
        begins_with_any("${name}" "${allowed}" ok)
      endif()
      if(NOT ok)
        file(RELATIVE_PATH shown "${ROOT}" "${source}")
        string(APPEND broken "  ${shown}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  message(FATAL_ERROR "includes that cross a folder's edge:\n${broken}")
endif()
