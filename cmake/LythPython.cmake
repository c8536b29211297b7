# What the Python module _lythpy needs, looked for unless LYTH_PYTHON is OFF: Python 3.11
# or later with its development headers and NumPy, and SWIG 4.4 or later (beside the
# interpreter first, a venv's, then on the PATH). Sets lyth_build_python. When something
# is missing, the interpreter that was looked at, what it lacks and what to do are a status
# line (AUTO: the module is left out) or the configuration's error (ON); when nothing is,
# a status line names the interpreter and the SWIG taken.

set(lyth_build_python FALSE)

# lyth_python_missing(reason [interpreter]): says why the module is not built, and what to
# do: the README's interpreter, or installing into the one looked at.
function(lyth_python_missing reason)
  # The commands stand on lines of their own, to be copied whole.
  set(what_to_do "To build it, configure with the interpreter of build/venv (scripts/setup.sh makes it, with NumPy and SWIG), named by its absolute path:\n  -DPython3_EXECUTABLE=${PROJECT_SOURCE_DIR}/build/venv/bin/python")
  if(ARGC GREATER 1)
    # An interpreter that the system's package manager keeps (Debian's /usr/bin/python3)
    # refuses pip's installs (externally-managed-environment): both go into a virtual
    # environment of it, named after its version.
    execute_process(COMMAND "${ARGV1}" -c "import os, sys, sysconfig
managed = sys.prefix == sys.base_prefix and os.path.exists(
    os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED'))
print(int(managed), '%d.%d' % sys.version_info[:2])"
                    OUTPUT_VARIABLE managed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(managed MATCHES "^1 ([0-9.]+)$")
      set(venv "${PROJECT_SOURCE_DIR}/build/venv-python${CMAKE_MATCH_1}")
      string(APPEND what_to_do "\nor, since the system keeps ${ARGV1}, make a virtual environment of it with both and configure with its interpreter:\n  ${ARGV1} -m venv ${venv} && ${venv}/bin/python -m pip install swig numpy\n  -DPython3_EXECUTABLE=${venv}/bin/python")
    else()
      string(APPEND what_to_do "\nor install both into ${ARGV1}:\n  ${ARGV1} -m pip install swig numpy")
    endif()
  endif()
  if(LYTH_PYTHON STREQUAL "AUTO")
    string(REPLACE "\n" "\n   " what_to_do "${what_to_do}")
    message(STATUS "_lythpy: not built: ${reason}.\n   ${what_to_do}")
  else()
    string(REPLACE "\n" "\n  " what_to_do "${what_to_do}")
    message(FATAL_ERROR "_lythpy cannot be built (LYTH_PYTHON is ON): ${reason}.\n  ${what_to_do}")
  endif()
endfunction()

function(lyth_find_swig python)
  # A SWIG named by hand (-DLYTH_SWIG_EXECUTABLE) is taken whichever interpreter follows.
  # Otherwise one is looked for beside the interpreter first (a venv's), then on the PATH,
  # and kept apart (LYTH_SWIG_FOUND) with the interpreter it was found for: configured
  # again with another interpreter, the tree looks afresh, as for FindPython's results
  # below, and takes the SWIG of that interpreter's venv.
  # A tree configured before SWIG was kept apart holds the one found there in
  # LYTH_SWIG_EXECUTABLE itself, with find_program's help string. One named with -D bears
  # CMake's own ("No help, variable specified on the command line."), given again at each
  # -D, and this function never gives the entry another: that help string thus marks a SWIG
  # found, which is forgotten, to be looked for afresh for this interpreter rather than kept
  # for every one that follows. (Named without a type in such a tree, a SWIG took that help
  # string too, and is looked for afresh once, unless named again.)
  get_property(help CACHE LYTH_SWIG_EXECUTABLE PROPERTY HELPSTRING)
  if(help STREQUAL "Path to a program.")
    unset(LYTH_SWIG_EXECUTABLE CACHE)
  endif()
  if(LYTH_SWIG_EXECUTABLE)
    set(swig "${LYTH_SWIG_EXECUTABLE}")
  else()
    if(NOT "$CACHE{LYTH_SWIG_FOUND_FOR}" STREQUAL "${python}")
      unset(LYTH_SWIG_FOUND CACHE)
    endif()
    get_filename_component(python_bin "${python}" DIRECTORY)
    find_program(LYTH_SWIG_FOUND swig HINTS "${python_bin}"
                 DOC "The SWIG found for LYTH_SWIG_FOUND_FOR (LYTH_SWIG_EXECUTABLE names one by hand)")
    mark_as_advanced(LYTH_SWIG_FOUND)
    set(LYTH_SWIG_FOUND_FOR "${python}" CACHE INTERNAL "The interpreter LYTH_SWIG_FOUND was found for")
    if(NOT LYTH_SWIG_FOUND)
      lyth_python_missing("no SWIG beside ${python} or on the PATH" "${python}")
      return()
    endif()
    set(swig "${LYTH_SWIG_FOUND}")
  endif()
  execute_process(COMMAND "${swig}" -version OUTPUT_VARIABLE text ERROR_QUIET)
  string(REGEX MATCH "SWIG Version ([0-9.]+)" _ "${text}")
  set(version "${CMAKE_MATCH_1}")
  if(version VERSION_GREATER_EQUAL 4.4)
    set(lyth_swig_version "${version}" PARENT_SCOPE)
    set(LYTH_SWIG_EXECUTABLE "${swig}" PARENT_SCOPE)
    return()
  endif()
  # Forgotten, so that the next configuration looks again (after `pip install swig`).
  unset(LYTH_SWIG_EXECUTABLE CACHE)
  unset(LYTH_SWIG_FOUND CACHE)
  if(version STREQUAL "")
    lyth_python_missing("${swig} tells no SWIG version" "${python}")
  else()
    lyth_python_missing("SWIG ${version} (${swig}) is older than 4.4" "${python}")
  endif()
endfunction()

# What FindPython found is kept in the cache, and is not looked for again when
# Python3_EXECUTABLE names another interpreter: the first one's headers would be taken for
# the next and rejected (of another version), and the status line would send the user round
# in a circle. Which interpreter it was found for is thus remembered, and what was found
# forgotten when another one is asked for. Headers, libraries or NumPy named by hand
# (Python3_INCLUDE_DIR and the like) were named for the interpreter of their configuration:
# they go with it, unless named again, for the next one, in the same configuration.
set(lyth_python_artifacts Python3_INCLUDE_DIR Python3_LIBRARY Python3_SABI_LIBRARY
    Python3_NumPy_INCLUDE_DIR)

# lyth_forget_other_python(asked): what FindPython found is forgotten, unless it was found
# for the interpreter asked for now (Python3_EXECUTABLE; empty when none is).
function(lyth_forget_other_python asked)
  if(DEFINED CACHE{LYTH_PYTHON_FOUND_FOR} AND "${asked}" STREQUAL "$CACHE{LYTH_PYTHON_FOUND_FOR}")
    return()
  endif()
  get_property(entries DIRECTORY PROPERTY CACHE_VARIABLES)
  foreach(entry IN LISTS entries)
    if(entry MATCHES "^_Python3_")
      unset(${entry} CACHE)
    endif()
  endforeach()
  foreach(artifact IN LISTS lyth_python_artifacts)
    if(DEFINED CACHE{${artifact}} AND DEFINED CACHE{LYTH_PYTHON_FOUND_WITH_${artifact}}
       AND "$CACHE{${artifact}}" STREQUAL "$CACHE{LYTH_PYTHON_FOUND_WITH_${artifact}}")
      unset(${artifact} CACHE)
    endif()
  endforeach()
endfunction()

# lyth_remember_python(asked): after FindPython, the interpreter asked for (not the one
# found, so that, with none asked for, FindPython's own choice stands until one is) and the
# headers, libraries or NumPy named with it.
function(lyth_remember_python asked)
  set(LYTH_PYTHON_FOUND_FOR "${asked}" CACHE INTERNAL
      "The interpreter that FindPython's results in the cache were found for")
  foreach(artifact IN LISTS lyth_python_artifacts)
    if(DEFINED CACHE{${artifact}})
      set(LYTH_PYTHON_FOUND_WITH_${artifact} "$CACHE{${artifact}}" CACHE INTERNAL
          "${artifact} when FindPython's results in the cache were found")
    else()
      unset(LYTH_PYTHON_FOUND_WITH_${artifact} CACHE)
    endif()
  endforeach()
endfunction()

if(LYTH_PYTHON)
  # A relative path is taken from the directory cmake was started in, as CMake takes a
  # relative path given for a path entry of its cache: an interpreter found elsewhere in
  # its place would go unnoticed.
  if(DEFINED CACHE{Python3_EXECUTABLE} AND NOT Python3_EXECUTABLE STREQUAL ""
     AND NOT IS_ABSOLUTE "${Python3_EXECUTABLE}")
    set(lyth_given "${Python3_EXECUTABLE}")
    set_property(CACHE Python3_EXECUTABLE PROPERTY TYPE UNINITIALIZED)
    set(Python3_EXECUTABLE "${Python3_EXECUTABLE}" CACHE FILEPATH "Path to a program.")
    message(STATUS "_lythpy: Python3_EXECUTABLE ${lyth_given} is a relative path; taken from the directory cmake was started in: ${Python3_EXECUTABLE}")
  endif()

  if(Python3_EXECUTABLE AND NOT EXISTS "${Python3_EXECUTABLE}")
    lyth_python_missing("Python3_EXECUTABLE ${Python3_EXECUTABLE} does not exist")
  else()
    set(lyth_python_asked "${Python3_EXECUTABLE}")
    lyth_forget_other_python("${lyth_python_asked}")
    find_package(Python3 3.11 QUIET COMPONENTS Interpreter Development.Module NumPy)
    lyth_remember_python("${lyth_python_asked}")
    if(Python3_FOUND)
      lyth_find_swig("${Python3_EXECUTABLE}")
      if(lyth_swig_version)
        set(lyth_build_python TRUE)
        message(STATUS "_lythpy: built for ${Python3_EXECUTABLE} (Python ${Python3_VERSION}, NumPy ${Python3_NumPy_VERSION}) with SWIG ${lyth_swig_version} (${LYTH_SWIG_EXECUTABLE})")
      endif()
    elseif(NOT Python3_Interpreter_FOUND)
      if(Python3_EXECUTABLE)
        lyth_python_missing("${Python3_EXECUTABLE} is no Python 3.11 or later")
      else()
        lyth_python_missing("no Python 3.11 or later found on the PATH")
      endif()
    elseif(NOT Python3_Development.Module_FOUND)
      lyth_python_missing("${Python3_EXECUTABLE} (Python ${Python3_VERSION}) has no development headers (Python.h; Debian's python3-dev has them)")
    else()
      lyth_python_missing("${Python3_EXECUTABLE} (Python ${Python3_VERSION}) has no NumPy" "${Python3_EXECUTABLE}")
    endif()
  endif()
endif()
