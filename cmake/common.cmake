# Flags for our own code only; third-party headers come in as SYSTEM includes.
add_library(vp_common INTERFACE)
target_compile_features(vp_common INTERFACE cxx_std_20)
target_include_directories(vp_common INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(vp_common INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast)
# GCC 12 reports -Wrestrict and -Wmaybe-uninitialized inside libstdc++'s std::string concatenation at -O3, a false
# positive of the compiler (GCC bugs 105329, 105562), not of our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(vp_common INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()
target_compile_definitions(vp_common INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_CONTEXTLESS_CONNECT
    VP_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    VP_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    VP_VERSION_REVISION=${PROJECT_VERSION_PATCH})
if(VP_WERROR)
    target_compile_options(vp_common INTERFACE -Werror)
endif()
if(VP_SANITIZE)
    target_compile_options(vp_common INTERFACE -fsanitize=${VP_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(vp_common INTERFACE -fsanitize=${VP_SANITIZE})
endif()

# One static library per folder, made of every .cpp in it.
function(vp_library name)
    cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC vp_common ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()
