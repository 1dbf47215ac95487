# Options every target of the project shares.
#
# The floating-point flags matter for correctness, not speed: the engine must round exactly the same on
# x86-64 and on 32-bit Windows (SSE2, no x87 excess precision, no fused multiply-add), so that both builds
# give bit-identical pictures. Never add -ffast-math.
add_library(tm_options INTERFACE)
target_compile_features(tm_options INTERFACE cxx_std_20)
target_compile_options(tm_options INTERFACE -Wall -Wextra -ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    target_compile_options(tm_options INTERFACE -msse2 -mfpmath=sse)
endif()

option(TM_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TM_SANITIZE)
    target_compile_options(tm_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                -fno-omit-frame-pointer)
    target_link_options(tm_options INTERFACE -fsanitize=address,undefined)
endif()
