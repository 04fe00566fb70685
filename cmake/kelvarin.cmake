# Helpers shared by every component's CMakeLists.

# One GoogleTest program of a component; extra arguments are CTest properties of its tests.
function(kelvarin_add_gtest lib src support_lib)
  get_filename_component(name ${src} NAME_WE)
  set(target ${lib}_${name})
  add_executable(${target} ${src})
  target_link_libraries(${target} PRIVATE ${support_lib} ${lib} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE
    KELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "KELVARIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${ARGN})
endfunction()

# Every tests/*_test.cpp of a component becomes its own test program, so a component's
# test files can be added without touching the build files. Tests run from the source
# root so that they can find scripts and the npm test peers.
function(kelvarin_add_tests lib)
  get_filename_component(component ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(KELVARIN_COMPONENTS AND NOT component IN_LIST KELVARIN_COMPONENTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  # The shared test helpers are compiled once per component, not once per test program.
  set(support_lib "")
  if(test_support)
    set(support_lib ${lib}_test_support)
    add_library(${support_lib} STATIC ${test_support})
    target_link_libraries(${support_lib} PUBLIC ${lib} GTest::gtest Threads::Threads)
    target_include_directories(${support_lib} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_compile_definitions(${support_lib} PUBLIC
      KELVARIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KELVARIN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  foreach(src ${test_sources})
    kelvarin_add_gtest(${lib} ${src} "${support_lib}")
  endforeach()
  # Long runs (tests/*_soak.cpp) carry the label "soak", which the default run leaves out.
  file(GLOB soak_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_soak.cpp)
  foreach(src ${soak_sources})
    kelvarin_add_gtest(${lib} ${src} "${support_lib}" LABELS soak TIMEOUT 7200)
  endforeach()
endfunction()

# Every bench/*_bench.cpp becomes a Google Benchmark program (not run by the test suite).
function(kelvarin_add_benches lib)
  if(NOT KELVARIN_BENCH)
    return()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
  foreach(src ${bench_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${lib}_${name} ${src})
    target_link_libraries(${lib}_${name} PRIVATE ${lib} benchmark::benchmark benchmark::benchmark_main)
    target_include_directories(${lib}_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endforeach()
endfunction()

# Full-size floods and long runs: registered only with -DKELVARIN_SOAK=ON, labelled `soak`, and run
# as `ctest -L soak`. The same test programs run their short versions in the default suite.
option(KELVARIN_SOAK "register the full-size soak runs" OFF)
function(kelvarin_add_soak name target filter)
  if(KELVARIN_SOAK AND TARGET ${target})
    add_test(NAME ${name} COMMAND ${target} --gtest_filter=${filter} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES LABELS soak ENVIRONMENT "KELVARIN_SOAK=1" TIMEOUT 1800)
  endif()
endfunction()

# Every fuzz/*_fuzz.cpp of a component becomes a libFuzzer program <lib>_<name>, with two CTest
# entries: a short run (label "fuzz", KELVARIN_FUZZ_SECONDS, 60 by default) and a long one (labels
# "fuzz" and "soak", KELVARIN_FUZZ_SOAK_SECONDS). Seeds come from fuzz/corpus/<name>/ in the
# source tree, which is only read; what the fuzzer finds goes to the build tree, and a crashing
# input is written there as crash-<sha1>.
function(kelvarin_add_fuzzers lib)
  if(NOT KELVARIN_FUZZ)
    return()
  endif()
  file(GLOB fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(src ${fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${lib}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${lib} ${ARGN})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    # `cmake --build <dir> --target fuzzers` builds these alone, not the tests beside them.
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${target})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-work/${name})
    foreach(kind short soak)
      if(kind STREQUAL "short")
        set(seconds ${KELVARIN_FUZZ_SECONDS})
        set(labels fuzz)
      else()
        set(seconds ${KELVARIN_FUZZ_SOAK_SECONDS})
        set(labels "fuzz;soak")
      endif()
      add_test(NAME fuzz.${kind}.${target}
               COMMAND ${PROJECT_SOURCE_DIR}/scripts/run-fuzzer.sh $<TARGET_FILE:${target}> ${seconds}
                       ${work}/${kind} ${seeds})
      math(EXPR limit "${seconds} + 300")  # start-up and the seeds' first pass come on top
      set_tests_properties(fuzz.${kind}.${target} PROPERTIES LABELS "${labels}" TIMEOUT ${limit})
    endforeach()
  endforeach()
endfunction()
