# corvalune_tests(<library> <folder>): one test program per *_test.cpp file in
# <folder>, each linked with <library> and GoogleTest, its tests registered
# with ctest. One program per file keeps a module's tests building on their own.
# Suites whose name ends in "Child" run only as child processes that another
# test starts with its own environment; ctest does not list them.
# Programs named after SERIAL run alone: they drive a real server (JACK) whose
# start-up and time-outs a fully loaded machine can starve.
# Programs named after PROCESSOR (every program of the folder with
# PROCESSOR_ALL) carry the label "processor": their results can depend on the
# processor (bits pinned by golden values or compared across paths, vector
# kernels, determinism), so ./setup.sh test runs them once more on the plain
# path (ctest -L processor).
# A test program's own code is compiled for a quick build, not for speed or
# for the sanitizers' pointer checks: what it exercises is the libraries,
# which are built with the configuration's full flags. Its code is not
# optimised (optimising the code GoogleTest's assertions expand into costs a
# third of a test source's compile time, and the programs spend their time in
# the libraries, which keep -O3 in the release build); in the sanitizer build
# ASan still checks every access it makes, while UBSan's null, alignment and
# dynamic-type checks, which double the compile time of code dense with
# assertions, stay on the libraries only.
set(corvalune_test_program_options
  $<$<CONFIG:Release,Asan>:-O0>
  $<$<CONFIG:Asan>:-fno-sanitize=null,alignment,vptr>)

# The sanitizer runtime's built-in options (see the source for why): the
# fuzz targets link them always, every other program in the address-sanitizer
# build through corvalune_sanitizer_defaults(<program>).
add_library(corvalune_asan_defaults OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/sanitizers/default_options.cpp)

function(corvalune_sanitizer_defaults program)
  target_link_libraries(${program} PRIVATE $<$<CONFIG:Asan>:corvalune_asan_defaults>)
endfunction()

function(corvalune_tests library folder)
  cmake_parse_arguments(PARSE_ARGV 2 opt "PROCESSOR_ALL" "" "SERIAL;PROCESSOR")
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${library} GTest::gtest_main GTest::gmock)
    corvalune_sanitizer_defaults(${name})
    target_compile_options(${name} PRIVATE ${corvalune_test_program_options})
    # Not position-independent: the suite starts well over a thousand test
    # processes, and a position-independent program's loader first rewrites
    # every address in its data (a sanitizer build has hundreds of thousands),
    # a quarter of a sanitized test program's start-up.
    target_link_options(${name} PRIVATE -no-pie)
    target_compile_definitions(${name} PRIVATE
      CORVALUNE_FIXTURES="${CORVALUNE_FIXTURES}"
      CORVALUNE_TEST_DATA="${folder}/data")
    set(properties)
    # A serial program's tests start a server and players on it one after
    # another: under the sanitizers on a loaded machine each start of a
    # player spends seconds in the audio library's probing of the server,
    # and a test of twenty starts has been seen to take over 200 s. The
    # time-out only turns a hang into a failure, so it lies far beyond that.
    if(name IN_LIST opt_SERIAL)
      list(APPEND properties RUN_SERIAL TRUE TIMEOUT 1200)
    endif()
    if(opt_PROCESSOR_ALL OR name IN_LIST opt_PROCESSOR)
      list(APPEND properties LABELS processor)
    endif()
    if(properties)
      set(properties PROPERTIES ${properties})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Child.*" ${properties})
  endforeach()
endfunction()

# corvalune_benchmarks(<library> <folder>): one benchmark program per *_bench.cpp.
function(corvalune_benchmarks library folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*_bench.cpp)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${library} benchmark::benchmark_main)
    target_compile_definitions(${name} PRIVATE CORVALUNE_FIXTURES="${CORVALUNE_FIXTURES}")
  endforeach()
endfunction()
