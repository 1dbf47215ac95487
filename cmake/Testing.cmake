# tm_add_gtest(NAME source... LIBS lib...): one GoogleTest executable, registered test by test with CTest.
# One executable per test source keeps a broken or slow suite from hiding the others.
include(GoogleTest)
function(tm_add_gtest name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE tm_options GTest::gtest_main ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    if(CMAKE_CROSSCOMPILING)
        # Listing the tests would need the emulator at build time; run the executable as one test instead.
        add_test(NAME ${name} COMMAND ${name})
        # A window left open by a failing dialog test must not hold the run for long.
        set_tests_properties(${name} PROPERTIES TIMEOUT 600)
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900)
    endif()
endfunction()
