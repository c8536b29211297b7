# Helpers that keep the top-level CMakeLists short: sources, tests, benchmarks and fuzz
# targets are picked up from their folders, so adding a file needs no edit here.

# Unity (jumbo) builds: a target's sources are compiled LYTH_UNITY_BATCH_SIZE at a time,
# each batch as one translation unit, so the headers they share (the standard library,
# Boost, fmt, the library's own) are parsed once per batch instead of once per file. Every
# build compiles this way, so a name that two files of one target define for themselves
# fails everywhere, not only in some trees; the sources keep such names apart even when
# all files of a target form one batch, so adding a file, which moves the batch borders,
# breaks nothing. On two cores, batches of 16 took least time: smaller ones parse the
# shared headers more often, larger ones leave a core idle at the end of a target.
set(LYTH_UNITY_BATCH_SIZE 16)

# lyth_unity(target...): turns the unity build on for the targets.
function(lyth_unity)
  foreach(t IN LISTS ARGN)
    set_target_properties(${t} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${LYTH_UNITY_BATCH_SIZE})
    # GCC warns of a type with a member from an anonymous namespace defined outside the
    # main file, because a header included by two files would define it twice. The
    # sources a unity file includes are each included once, so the warning says nothing
    # there.
    target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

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
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
                                            $<INSTALL_INTERFACE:include>)
  # The public headers are C++20 (concepts, char8_t, requires-clauses): every user of the
  # library, of the installed one too, compiles at that level at least.
  target_compile_features(${name} PUBLIC cxx_std_20)
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "${L_RUNPATH}")
  lyth_unity(${name})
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
    target_link_libraries(${tname} PRIVATE ${lib} lyth_test_main GTest::gtest GTest::gmock
                                           Threads::Threads)
    target_include_directories(${tname} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(${tname} PROPERTIES INSTALL_RPATH "${CMAKE_BINARY_DIR}/lib"
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    lyth_unity(${tname})
    # Each test case is its own ctest entry, so failures are named and cases run in parallel.
    # The program's own watchdog ends a case that hangs after ten minutes (test_main.cpp);
    # ctest's limit is for a program that cannot even say so.
    gtest_discover_tests(${tname} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 900
                         ENVIRONMENT "LYTH_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data")
  endforeach()
endfunction()

# The libraries that benchmarks and fuzz targets link: every one built so far, and the test
# host.
function(lyth_all_libraries out)
  set(libs)
  foreach(lib IN ITEMS VelkIo VelkRemoteLegacy LythRemote LythTestHost)
    if(TARGET ${lib})
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# Every bench/<name>.cpp becomes bench_<name>, linked against all libraries built so far.
function(lyth_benchmarks)
  lyth_all_libraries(libs)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(n ${src} NAME_WE)
    # bench/python_*.cpp drive the Python module's bridge in an embedded interpreter.
    set(python_bridge)
    if(n MATCHES "^python_")
      if(NOT TARGET lythpy_embedded)
        continue()
      endif()
      set(python_bridge lythpy_embedded)
    endif()
    add_executable(bench_${n} ${src})
    target_link_libraries(bench_${n} PRIVATE ${libs} ${python_bridge} benchmark::benchmark
                                             Threads::Threads)
    # tests/ for the helpers in tests/support.
    target_include_directories(bench_${n} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(bench_${n} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  endforeach()
endfunction()

# Every fuzz/<name>.cpp becomes fuzz_<name> (libFuzzer entry point LLVMFuzzerTestOneInput).
function(lyth_fuzzers)
  lyth_all_libraries(libs)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(n ${src} NAME_WE)
    add_executable(fuzz_${n} ${src})
    target_link_libraries(fuzz_${n} PRIVATE ${libs})
    target_include_directories(fuzz_${n} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_options(fuzz_${n} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${n} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  endforeach()
endfunction()

# lyth_install(NAME HEADERS dir... [PRIVATE_HEADERS file...] DESCRIPTION text
#              [PC_REQUIRES module...] [PC_CFLAGS flag...] [PC_LIBS flag...])
# Installs a library into lib/, its public headers below include/ (the include paths stay
# those of the source tree: include/VelkIo/json/value.hpp), adds it to the exported CMake
# package and writes its pkg-config file. PRIVATE_HEADERS (paths below src/) are internal
# helpers no public header includes; they stay out of the installed tree.
function(lyth_install name)
  cmake_parse_arguments(L "" "DESCRIPTION" "HEADERS;PRIVATE_HEADERS;PC_REQUIRES;PC_CFLAGS;PC_LIBS"
                        ${ARGN})
  install(TARGETS ${name} EXPORT LythTargets LIBRARY DESTINATION lib)
  foreach(dir IN LISTS L_HEADERS)
    file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR}/src CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/src/${dir}/*.hpp)
    foreach(h IN LISTS headers)
      if(NOT h IN_LIST L_PRIVATE_HEADERS)
        get_filename_component(d ${h} DIRECTORY)
        install(FILES ${PROJECT_SOURCE_DIR}/src/${h} DESTINATION include/${d})
      endif()
    endforeach()
  endforeach()
  list(JOIN L_PC_REQUIRES " " PC_REQUIRES)
  list(JOIN L_PC_CFLAGS " " PC_CFLAGS)
  list(JOIN L_PC_LIBS " " PC_LIBS)
  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${L_DESCRIPTION}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lyth.pc.in ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc DESTINATION lib/pkgconfig)
endfunction()

# The CMake package: find_package(Lyth CONFIG) gives the imported targets Lyth::<library>.
function(lyth_install_package)
  include(CMakePackageConfigHelpers)
  install(EXPORT LythTargets NAMESPACE Lyth:: DESTINATION lib/cmake/Lyth)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LythConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/LythConfig.cmake
                                INSTALL_DESTINATION lib/cmake/Lyth)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/LythConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/LythConfig.cmake ${CMAKE_BINARY_DIR}/LythConfigVersion.cmake
          DESTINATION lib/cmake/Lyth)
endfunction()
