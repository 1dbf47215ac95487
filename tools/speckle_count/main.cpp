// speckle_count IMAGE [THRESHOLD]: counts speckles, pixels whose colour is far from both horizontal
// neighbours (Euclidean RGB distance, channels as stored scaled to 0..1, above THRESHOLD, default 0.15)
// while the two neighbours are close to each other (below THRESHOLD / 2). That is one odd pixel in a
// smooth area, as negative samples of lossy float files give, and not an edge or fine texture.
// Prints the count and the number of pixels.
#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

double Distance(const float* a, const float* b) {
    double sum = 0.0;
    for (int c = 0; c < 3; ++c) sum += (double(a[c]) - b[c]) * (double(a[c]) - b[c]);
    return std::sqrt(sum);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: speckle_count IMAGE [THRESHOLD]\n");
        return 2;
    }
    const double threshold = argc == 3 ? std::atof(argv[2]) : 0.15;
    std::unique_ptr<OIIO::ImageInput> in = OIIO::ImageInput::open(argv[1]);
    if (!in) {
        std::fprintf(stderr, "speckle_count: cannot read %s: %s\n", argv[1], OIIO::geterror().c_str());
        return 1;
    }
    const OIIO::ImageSpec spec = in->spec();
    if (spec.nchannels < 3) {
        std::fprintf(stderr, "speckle_count: %s has fewer than three channels\n", argv[1]);
        return 1;
    }
    const int w = spec.width, h = spec.height, n = spec.nchannels;
    std::vector<float> px(size_t(w) * h * n);
    if (!in->read_image(0, 0, 0, n, OIIO::TypeDesc::FLOAT, px.data())) {
        std::fprintf(stderr, "speckle_count: cannot read the pixels of %s\n", argv[1]);
        return 1;
    }
    long count = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 1; x + 1 < w; ++x) {
            const float* left = &px[(size_t(y) * w + x - 1) * n];
            const float* self = left + n;
            const float* right = self + n;
            if (Distance(self, left) > threshold && Distance(self, right) > threshold &&
                Distance(left, right) < threshold / 2)
                ++count;
        }
    }
    std::printf("%ld speckles in %ld pixels\n", count, long(w) * h);
    return 0;
}
