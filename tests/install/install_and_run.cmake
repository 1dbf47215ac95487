# Installs the build into PREFIX, then runs the installed tonemap: --version, and a tiny tone-map with the
# module it finds beside itself. Arguments: BUILD_DIR, PREFIX, VERSION, OIIOTOOL.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE code
                OUTPUT_QUIET)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${code})")
endif()
foreach(file bin/tonemap bin/ToneMapping.so)
    if(NOT EXISTS ${PREFIX}/${file})
        message(FATAL_ERROR "the install holds no ${file}")
    endif()
endforeach()
set(tonemap ${PREFIX}/bin/tonemap)

execute_process(COMMAND ${tonemap} --version RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 0 OR NOT out STREQUAL "tonemap ${VERSION}\n")
    message(FATAL_ERROR "tonemap --version gave ${code}, '${out}' '${err}'; expected 'tonemap ${VERSION}'")
endif()

# Neither the environment nor the build tree chooses the module: the installed one must be the one loaded.
unset(ENV{TONEMAP_MODULE})
set(work ${PREFIX}/work)
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${OIIOTOOL} --pattern fill:top=8,4,2:bottom=0.01,0.02,0.03 120x100 3 -d float
                        -o ${work}/tiny.exr RESULT_VARIABLE code)
if(NOT code EQUAL 0)
    message(FATAL_ERROR "oiiotool could not write the test image (${code})")
endif()
execute_process(COMMAND ${tonemap} tiny.exr -o tiny.png --verbose WORKING_DIRECTORY ${work}
                RESULT_VARIABLE code ERROR_VARIABLE err)
if(NOT code EQUAL 0 OR NOT EXISTS ${work}/tiny.png)
    message(FATAL_ERROR "the installed tonemap failed (${code}): ${err}")
endif()
file(REAL_PATH ${PREFIX} real_prefix)
string(FIND "${err}" "module ${real_prefix}/bin/ToneMapping.so" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the installed tonemap did not load the installed module: ${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
