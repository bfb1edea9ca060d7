# Opt-in libFuzzer targets: with -DKIVO_FUZZ=ON every *_fuzz.cpp becomes a fuzzer program, and
# every project target gets coverage instrumentation and AddressSanitizer so the fuzzer sees
# into the library. Off by default: the normal builds and `make test` are untouched.
option(KIVO_FUZZ "Build the libFuzzer targets (*_fuzz.cpp)" OFF)
if(KIVO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()

# kivo_fuzz_targets(<library> <dir>): one program per <dir>/**/*_fuzz.cpp, linked with <library>.
function(kivo_fuzz_targets library dir)
  if(NOT KIVO_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*_fuzz.cpp")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${library})
    kivo_target(${name})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
