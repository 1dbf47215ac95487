# Cross build for 32-bit Windows with mingw-w64 (Debian package g++-mingw-w64-i686-posix).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TM_MINGW_PREFIX i686-w64-mingw32)
# SSE2 arithmetic instead of x87 so that every float operation rounds as on x86-64.
set(TM_MINGW_FP_FLAGS "-msse2 -mfpmath=sse -ffp-contract=off")
# The programs may use 4 GB of address space under 64-bit Windows (and Wine): a photo of many megapixels
# with the filter's buffers needs more than 2 GB.
set(TM_MINGW_EXE_LINK_FLAGS "-Wl,--large-address-aware")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-w64.cmake)
