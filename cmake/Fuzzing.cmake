# The fuzz targets alone (-DTM_FUZZ=ON, clang): libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer
# for the readers of untrusted files. scripts/test-fuzz.sh keeps them in a build folder of its own, so that a
# second run rebuilds only what changed. Each target compiles exactly the sources its reader needs, all of them
# instrumented; the executables land at the top of the build folder.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TM_FUZZ needs clang's libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++-14 "
                        "-DCMAKE_C_COMPILER=clang-14 (packages clang-14, libclang-rt-14-dev)")
endif()
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The build type's own flags stay out: the targets take the flags below and nothing else.
set(CMAKE_BUILD_TYPE "" CACHE STRING "Build type (the fuzz targets set their own flags)" FORCE)

function(tm_add_fuzzer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    list(TRANSFORM ARG_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
    add_executable(${name} ${ARG_SOURCES})
    set(sanitizers -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_compile_options(${name} PRIVATE -O1 -g -fno-omit-frame-pointer -ffp-contract=off ${sanitizers})
    target_link_options(${name} PRIVATE ${sanitizers})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()

set(tm_fuzz_fileio fileio/atomic_file.cpp fileio/platform_posix.cpp text/utf8.cpp)
tm_add_fuzzer(fuzz_xmp_reader
    SOURCES tests/settings/fuzz_xmp_reader.cpp settings/xmp_settings.cpp params/settings_table.cpp
            params/descriptor_values.cpp ${tm_fuzz_fileio})
find_package(OpenEXR CONFIG REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
find_package(ZLIB REQUIRED)
tm_add_fuzzer(fuzz_image_reader
    SOURCES tests/tonemap/fuzz_image_reader.cpp host/image_io/image_io_common.cpp host/image_io/image_io_formats.cpp
            host/image_io/float_files.cpp host/image_io/colour_profile.cpp host/image_io/transfer_curve.cpp
            host/core/document.cpp host/core/bulk_memory.cpp ${tm_fuzz_fileio}
    LIBS OpenEXR::OpenEXR PNG::PNG TIFF::TIFF JPEG::JPEG ZLIB::ZLIB)
tm_add_fuzzer(fuzz_action_reader
    SOURCES tests/tonemap/fuzz_action_reader.cpp host/tonemap/settings_values.cpp host/tonemap/state_file.cpp
            host/core/descriptor.cpp host/core/descriptor_json.cpp params/descriptor_values.cpp
            params/settings_table.cpp ${tm_fuzz_fileio})
