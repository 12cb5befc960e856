# libFuzzer targets. Configure with clang, the libraries instrumented for coverage and the
# sanitizers (scripts/fuzz.sh does this):
#   -DCMAKE_CXX_COMPILER=clang++ -DVP_BUILD_FUZZERS=ON -DVP_SANITIZE=fuzzer-no-link,address,undefined
# Each target is linked with -fsanitize=fuzzer,address,undefined, which brings libFuzzer's main().
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VP_BUILD_FUZZERS needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
endif()
if(NOT VP_SANITIZE MATCHES "fuzzer-no-link")
    message(WARNING "VP_SANITIZE does not hold fuzzer-no-link: the libraries will give the fuzzers no coverage")
endif()

set(VP_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# All fuzz targets, for `cmake --build <dir> --target vp_fuzzers`.
add_custom_target(vp_fuzzers)

# vp_fuzzer(NAME SOURCE LIBS...): the executable fuzz_NAME from SOURCE, linked to LIBS.
function(vp_fuzzer name source)
    set(target fuzz_${name})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE vp_common ${ARGN})
    target_compile_options(${target} PRIVATE ${VP_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE ${VP_FUZZ_FLAGS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(vp_fuzzers ${target})
endfunction()
