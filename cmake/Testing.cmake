# tm_add_gtest(NAME [SLOW] source... LIBS lib...): one GoogleTest executable, registered test by test with
# CTest. One executable per test source keeps a broken or slow suite from hiding the others.
#
# One label by the suite's folder, for a quick loop (`ctest -L unit`): unit (engine, parameters, settings
# files, resources, interface, host core), module (the module file and the golden outputs), cli (tonemap),
# windows (the suites under Wine); a SLOW suite (a thread-count sweep) is "slow" instead.
include(GoogleTest)
function(tm_test_labels out folder slow)
    if(folder MATCHES "^(engine|params|settings|pipl|interface|host)$")
        set(labels unit)
    elseif(folder MATCHES "^(module|golden)$")
        set(labels module)
    elseif(folder MATCHES "^(tonemap|install)$")
        set(labels cli)
    elseif(folder STREQUAL "win32")
        set(labels windows)
    else()
        set(labels ${folder})
    endif()
    if(slow)
        set(labels slow)
    endif()
    set(${out} "${labels}" PARENT_SCOPE)
endfunction()

function(tm_add_gtest name)
    cmake_parse_arguments(ARG "SLOW" "" "LIBS" ${ARGN})
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    tm_test_labels(labels ${folder} "${ARG_SLOW}")
    add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE tm_options GTest::gtest_main ${ARG_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    if(CMAKE_CROSSCOMPILING)
        # Listing the tests would need the emulator at build time; run the executable as one test instead.
        add_test(NAME ${name} COMMAND ${name})
        # A window left open by a failing dialog test must not hold the run for long.
        set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${labels}")
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 900 LABELS "${labels}")
    endif()
endfunction()
