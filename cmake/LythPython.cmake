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
  # A SWIG beside the interpreter first (a venv's), then on the PATH.
  get_filename_component(python_bin "${python}" DIRECTORY)
  find_program(LYTH_SWIG_EXECUTABLE swig HINTS "${python_bin}")
  if(NOT LYTH_SWIG_EXECUTABLE)
    lyth_python_missing("no SWIG beside ${python} or on the PATH" "${python}")
    return()
  endif()
  execute_process(COMMAND "${LYTH_SWIG_EXECUTABLE}" -version OUTPUT_VARIABLE text ERROR_QUIET)
  string(REGEX MATCH "SWIG Version ([0-9.]+)" _ "${text}")
  set(version "${CMAKE_MATCH_1}")
  if(version VERSION_GREATER_EQUAL 4.4)
    set(lyth_swig_version "${version}" PARENT_SCOPE)
    return()
  endif()
  # Forgotten, so that the next configuration looks again (after `pip install swig`).
  set(swig "${LYTH_SWIG_EXECUTABLE}")
  unset(LYTH_SWIG_EXECUTABLE CACHE)
  if(version STREQUAL "")
    lyth_python_missing("${swig} tells no SWIG version" "${python}")
  else()
    lyth_python_missing("SWIG ${version} (${swig}) is older than 4.4" "${python}")
  endif()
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
    find_package(Python3 3.11 QUIET COMPONENTS Interpreter Development.Module NumPy)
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
