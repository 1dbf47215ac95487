// libFuzzer target: the image readers as tonemap uses them. The first byte picks the file name's extension
// (the readers choose by content; the name is in the messages), the second the requested depth; the rest is
// the file. Whatever the bytes, the read gives a document or a message, within the memory limit tonemap
// passes on.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>

#include "host/image_io/image_io.h"

namespace {

const char* const kExtensions[] = {".exr", ".hdr", ".pfm", ".tif", ".png", ".jpg"};

std::filesystem::path Scratch(const char* extension) {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    return folder / ("fuzz-image-" + std::to_string(getpid()) + extension);
}

}  // namespace

// One thread: the same parsing, many more inputs a second.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    image_io::SetImageThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::filesystem::path path = Scratch(kExtensions[data[0] % std::size(kExtensions)]);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    const bool written = std::fwrite(data + 2, 1, size - 2, f) == size - 2;
    if (std::fclose(f) != 0 || !written) return 0;
    const image_io::DepthRequest depth = data[1] % 3 == 0   ? image_io::DepthRequest::kAuto
                                         : data[1] % 3 == 1 ? image_io::DepthRequest::k16
                                                            : image_io::DepthRequest::k32;
    image_io::LoadedImage image;
    std::string error;
    const bool ok = image_io::ReadImage(path, depth, image, error, int64_t(4) << 20);
    std::remove(path.c_str());
    if (ok != error.empty()) __builtin_trap();  // success comes without a message, failure with one
    return 0;
}
