# cmake --build BUILD --target package (in either Windows build) makes BUILD/ToneMapping-VERSION-windows.zip:
# x64/ and x86/ folders, each with the module, tonemap.exe, tmhost.exe and Help.html, and README.txt. The
# other flavour comes from the build TM_PACKAGE_OTHER_BUILD, which the target configures (without tests) and
# builds when needed. The packaged programs carry no debug data (the build trees keep theirs).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(tm_package_this x64)
    set(tm_package_other x86)
    set(tm_package_other_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-w64-mingw32.cmake)
else()
    set(tm_package_this x86)
    set(tm_package_other x64)
    set(tm_package_other_toolchain ${PROJECT_SOURCE_DIR}/cmake/toolchain-x86_64-w64-mingw32.cmake)
endif()
set(TM_PACKAGE_OTHER_BUILD ${CMAKE_BINARY_DIR}/package-${tm_package_other} CACHE PATH
    "the build of the other Windows flavour that the package takes its files from")

add_custom_target(package
    COMMAND ${CMAKE_COMMAND} -DTM_SOURCE=${PROJECT_SOURCE_DIR} -DTM_VERSION=${PROJECT_VERSION}
            -DTM_OUT=${CMAKE_BINARY_DIR} -DTM_THIS=${tm_package_this} -DTM_OTHER=${tm_package_other}
            -DTM_OTHER_BUILD=${TM_PACKAGE_OTHER_BUILD} -DTM_OTHER_TOOLCHAIN=${tm_package_other_toolchain}
            -DTM_MODULE=$<TARGET_FILE:ToneMapping> -DTM_TONEMAP=$<TARGET_FILE:tonemap>
            -DTM_TMHOST=$<TARGET_FILE:tmhost> -DTM_STRIP=${CMAKE_STRIP} -P ${PROJECT_SOURCE_DIR}/cmake/windows_package/make_package.cmake
    COMMENT "Making ToneMapping-${PROJECT_VERSION}-windows.zip"
    VERBATIM)
add_dependencies(package ToneMapping tonemap tmhost)
