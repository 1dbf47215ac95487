// libFuzzer target for the settings reader: any bytes must give a definite answer, without reading
// outside the input, without undefined behaviour and in bounded time. Built and run by
// scripts/test-fuzz.sh (clang with -fsanitize=fuzzer,address,undefined); not part of the CMake build.
#include <cstdint>
#include <cstdlib>

#include "settings/xmp_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int32_t kUntouched = 777;
    XmpSettings untouched;
    untouched.fill(kUntouched);
    for (const int method : {kXmpMethodGradientDomain, kXmpMethodOther}) {
        XmpSettings s = untouched;
        const int r = ReadXmpSettingsFromBuffer(data, size, method, s);
        // Bytes in memory can only be read, refused for their method, or lack the namespace.
        if (!(r > 0 || r == kXmpErrorMethod || r == kXmpErrorNoNamespace)) std::abort();
        // The last byte is never consumed.
        if (r > 0 && static_cast<uint64_t>(r) >= size) std::abort();
        // Nothing changes before the namespace has been found.
        if (r == kXmpErrorNoNamespace && s != untouched) std::abort();
    }
    return 0;
}
