# Cross build for 64-bit Windows with mingw-w64 (Debian package g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TM_MINGW_PREFIX x86_64-w64-mingw32)
# x86-64 computes in SSE2 already; the baseline instruction set has no fused multiply-add, and the compiler
# may not contract either.
set(TM_MINGW_FP_FLAGS "-ffp-contract=off")
set(TM_MINGW_EXE_LINK_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
