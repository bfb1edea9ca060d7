# Opt-in libFuzzer targets: with -DKIVO_FUZZ=ON every *_fuzz.cpp becomes a fuzzer program, and
# every project target gets coverage instrumentation and AddressSanitizer so the fuzzer sees
# into the library. Off by default: the normal builds and `make test` are untouched.
option(KIVO_FUZZ "Build the libFuzzer targets (*_fuzz.cpp)" OFF)
# How long the smoke run gives each fuzzer on its seed corpus (`fuzz-smoke`).
set(KIVO_FUZZ_SMOKE_SECONDS 5 CACHE STRING "Seconds of the fuzz-smoke run of each fuzzer")
if(KIVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
  # Builds every fuzzer and runs each for a few seconds on its seed corpus: a crash, a failed
  # check or a fuzzer that no longer builds fails it.
  add_custom_target(fuzz-smoke)
endif()

# kivo_fuzz_targets(<library> <dir>): one program per <dir>/**/<stem>_fuzz.cpp, linked with
# <library> and named after its path below the project root ("core/util/json_read_fuzz.cpp"
# is core_util_json_read_fuzz), so that fuzzers of the same file name in different folders
# stay apart. Each has its seed corpus beside it in <stem>_fuzz.corpus/ (small files, in the
# repository); a fuzzer without one is a configuration error. The programs are written to the
# top of the build tree.
function(kivo_fuzz_targets library dir)
  if(NOT KIVO_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src ${sources})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(REPLACE "/" "_" name ${rel})
    string(REGEX REPLACE "\\.cpp$" ".corpus" corpus ${src})
    if(NOT IS_DIRECTORY ${corpus})
      message(FATAL_ERROR "fuzzer ${name} has no seed corpus: ${corpus}")
    endif()

    add_executable(${name} ${src})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PRIVATE ${library})
    kivo_target(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)

    # New inputs go to a scratch folder of the build tree, never into the seed corpus.
    set(scratch ${PROJECT_BINARY_DIR}/fuzz-smoke/${name})
    add_custom_target(fuzz-smoke-${name}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${scratch}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${scratch}
      COMMAND $<TARGET_FILE:${name}> -max_total_time=${KIVO_FUZZ_SMOKE_SECONDS} -timeout=20
              -rss_limit_mb=4096 -print_final_stats=1 ${scratch} ${corpus}
      DEPENDS ${name}
      COMMENT "Fuzzing ${name} for ${KIVO_FUZZ_SMOKE_SECONDS}s on its seed corpus"
      VERBATIM)
    add_dependencies(fuzz-smoke fuzz-smoke-${name})
  endforeach()
endfunction()
