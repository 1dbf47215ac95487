# Run by the package target (cmake/WindowsPackage.cmake) with -P: builds the other flavour when needed,
# gathers both flavours' files and writes the zip, whole or not at all.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "package: '${command}' failed (${status})")
    endif()
endfunction()

if(NOT EXISTS ${TM_OTHER_BUILD}/CMakeCache.txt)
    message(STATUS "package: configuring the ${TM_OTHER} flavour in ${TM_OTHER_BUILD}")
    run(${CMAKE_COMMAND} -S ${TM_SOURCE} -B ${TM_OTHER_BUILD} -DCMAKE_TOOLCHAIN_FILE=${TM_OTHER_TOOLCHAIN}
        -DCMAKE_BUILD_TYPE=Release -DTM_BUILD_TESTS=OFF -DTM_BUILD_BENCH=OFF)
endif()
# As parallel as CMAKE_BUILD_PARALLEL_LEVEL says (the environment of the package target's build).
message(STATUS "package: building the ${TM_OTHER} flavour in ${TM_OTHER_BUILD}")
run(${CMAKE_COMMAND} --build ${TM_OTHER_BUILD} --target ToneMapping tonemap tmhost)

set(stage ${TM_OUT}/package)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/${TM_THIS} ${stage}/${TM_OTHER})
file(COPY ${TM_MODULE} ${TM_TONEMAP} ${TM_TMHOST} ${TM_SOURCE}/host/tmhost/Help.html
     DESTINATION ${stage}/${TM_THIS})
set(other_files ${TM_OTHER_BUILD}/module/ToneMapping.8bf ${TM_OTHER_BUILD}/host/tonemap/tonemap.exe
                ${TM_OTHER_BUILD}/host/tmhost/tmhost.exe ${TM_SOURCE}/host/tmhost/Help.html)
foreach(file IN LISTS other_files)
    if(NOT EXISTS ${file})
        message(FATAL_ERROR "package: ${file} is missing after the build of the ${TM_OTHER} flavour")
    endif()
endforeach()
file(COPY ${other_files} DESTINATION ${stage}/${TM_OTHER})

# Debug data is some 40 % of each program: users get them without it, each stripped by its own flavour's tool.
load_cache(${TM_OTHER_BUILD} READ_WITH_PREFIX other_ CMAKE_STRIP)
foreach(flavour THIS OTHER)
    set(strip ${TM_STRIP})
    if(flavour STREQUAL OTHER)
        set(strip ${other_CMAKE_STRIP})
    endif()
    if(NOT strip)
        message(FATAL_ERROR "package: no strip tool for the ${TM_${flavour}} flavour")
    endif()
    foreach(program ToneMapping.8bf tonemap.exe tmhost.exe)
        run(${strip} --strip-all ${stage}/${TM_${flavour}}/${program})
    endforeach()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${stage}/README.txt @ONLY NEWLINE_STYLE CRLF)

set(zip ${TM_OUT}/ToneMapping-${TM_VERSION}-windows.zip)
run(${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${zip}.partial --format=zip README.txt x64 x86)
file(RENAME ${zip}.partial ${zip})
message(STATUS "package: ${zip}")
