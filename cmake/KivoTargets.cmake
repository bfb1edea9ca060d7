# Compile options every project target shares: warnings, thread-safety analysis, sanitizers.
set(KIVO_WARNINGS -Wall -Wextra -Wpedantic -Wthread-safety -Wno-gnu-zero-variadic-macro-arguments)
if(KIVO_WERROR)
  list(APPEND KIVO_WARNINGS -Werror)
endif()

set(KIVO_SANITIZER_FLAGS)
if(KIVO_SANITIZE)
  set(KIVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                           -fno-omit-frame-pointer)
elseif(KIVO_TSAN)
  set(KIVO_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

# Test programs whose tests also run under ThreadSanitizer: the thread primitives, the gate
# tasks and the orchestrator (with its summary, re-kick, hand-over and forwarder threads), the
# daemon's tasks, goal runs, start-up repair, control API (its server and operations),
# report writer, subcommands and regression batches, and the integration tests (the real
# daemon, itself built with ThreadSanitizer, kept alive by scripted agents). In a KIVO_TSAN
# tree their tests carry the label "tsan" instead of "unit" or "integration".
set(KIVO_TSAN_TEST_PROGRAMS test_core_util test_core_store test_core_gate test_core_orchestrator
    test_core_scheduler test_core_verify test_daemon test_daemon_api test_daemon_boot
    test_daemon_cli test_daemon_goal test_daemon_http test_daemon_final_report
    test_daemon_regression test_daemon_tasks test_integration)

add_link_options(-fuse-ld=lld)

# kivo_target(<target> [SANITIZERS <flags>...]): warnings and sanitizers for one target.
function(kivo_target target)
  cmake_parse_arguments(ARG "" "" "SANITIZERS" ${ARGN})
  if(NOT DEFINED ARG_SANITIZERS)
    set(ARG_SANITIZERS ${KIVO_SANITIZER_FLAGS})
  endif()
  target_compile_options(${target} PRIVATE ${KIVO_WARNINGS} ${ARG_SANITIZERS})
  target_link_options(${target} PRIVATE ${ARG_SANITIZERS})
  if(ARG_SANITIZERS)
    target_compile_options(${target} PUBLIC ${ARG_SANITIZERS})
    target_link_options(${target} PUBLIC ${ARG_SANITIZERS})
  endif()
endfunction()

# Sources of a library tree: every .cpp except tests, fuzzers and benchmarks.
function(kivo_library_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp")
  list(FILTER all EXCLUDE REGEX "(_test|_fuzz|_bench)\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# kivo_unit_tests(<library> <dir>): one test program per folder holding *_test.cpp files,
# each test case registered with ctest under the label "unit".
function(kivo_unit_tests library dir)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  set(folders)
  foreach(t ${tests})
    get_filename_component(folder ${t} DIRECTORY)
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder ${folders})
    file(GLOB folder_tests CONFIGURE_DEPENDS "${folder}/*_test.cpp")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder})
    string(REPLACE "/" "_" name "test_${rel}")
    add_executable(${name} ${folder_tests})
    target_link_libraries(${name} PRIVATE ${library} kivo_testsupport GTest::gmock_main)
    kivo_target(${name})
    set_property(GLOBAL APPEND PROPERTY KIVO_UNIT_TEST_TARGETS ${name})
    # One label per test: gtest_discover_tests flattens a list-valued property.
    set(label unit)
    if(name IN_LIST KIVO_TSAN_TEST_PROGRAMS)
      set_property(GLOBAL APPEND PROPERTY KIVO_TSAN_TEST_TARGETS ${name})
      if(KIVO_TSAN)
        set(label tsan)
      endif()
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label}
                         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()
