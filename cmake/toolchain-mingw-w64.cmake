# What both Windows cross builds share (included by toolchain-i686-w64-mingw32.cmake and
# toolchain-x86_64-w64-mingw32.cmake once they have set TM_MINGW_PREFIX and TM_MINGW_FP_FLAGS).
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model variant is needed by GoogleTest and by the engine's std::thread pool.
find_program(CMAKE_C_COMPILER NAMES ${TM_MINGW_PREFIX}-gcc-posix ${TM_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TM_MINGW_PREFIX}-g++-posix ${TM_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TM_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${TM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No fused multiply-add (and, for 32 bits, SSE2 instead of x87), so that every float operation rounds as in
# the native build and both Windows flavours give its pictures sample for sample.
set(CMAKE_C_FLAGS_INIT "${TM_MINGW_FP_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TM_MINGW_FP_FLAGS}")
# No compiler runtime DLLs beside the module or the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ ${TM_MINGW_EXE_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
