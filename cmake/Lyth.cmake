# Helpers that keep the top-level CMakeLists short: sources, tests, benchmarks and fuzz
# targets are picked up from their folders, so adding a file needs no edit here.

# lyth_library(NAME DIRS dir... RUNPATH path)
function(lyth_library name)
  cmake_parse_arguments(L "" "RUNPATH" "DIRS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS L_DIRS)
    # Folders may hold sub-folders of their own (data/arrays, data/bf, ...).
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${L_RUNPATH}")
endfunction()

# One GoogleTest program per folder below tests/<top>, linked against <lib>.
function(lyth_tests top lib)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${top}/*.cpp)
  set(dirs)
  foreach(src IN LISTS sources)
    get_filename_component(d ${src} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d IN LISTS dirs)
    file(GLOB dir_sources CONFIGURE_DEPENDS ${d}/*.cpp)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${d})
    string(REPLACE "/" "_" tname "test_${rel}")
    add_executable(${tname} ${dir_sources})
    target_link_libraries(${tname} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock
                                           Threads::Threads)
    target_include_directories(${tname} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(${tname} PROPERTIES INSTALL_RPATH "${CMAKE_BINARY_DIR}/lib"
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Each test case is its own ctest entry, so failures are named and cases run in parallel.
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600
                         ENVIRONMENT "LYTH_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
  endforeach()
endfunction()

# Every bench/<name>.cpp becomes bench_<name>, linked against all libraries built so far.
function(lyth_benchmarks)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(n ${src} NAME_WE)
    add_executable(bench_${n} ${src})
    target_link_libraries(bench_${n} PRIVATE VelkIo ${TINYXML_LIBRARY} benchmark::benchmark
                                             Threads::Threads)
    target_include_directories(bench_${n} PRIVATE ${TINYXML_INCLUDE_DIR})
    set_target_properties(bench_${n} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  endforeach()
endfunction()

# Every fuzz/<name>.cpp becomes fuzz_<name> (libFuzzer entry point LLVMFuzzerTestOneInput).
function(lyth_fuzzers)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(n ${src} NAME_WE)
    add_executable(fuzz_${n} ${src})
    target_link_libraries(fuzz_${n} PRIVATE VelkIo)
    target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${n} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  endforeach()
endfunction()
