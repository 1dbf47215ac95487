// The image-file layer on its own: what tonemap's outputs are checked against before they replace a file.
#include <Imath/half.h>
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "host/image_io/colour_profile.h"
#include "host/image_io/image_io.h"
#include "host/image_io/image_io_internal.h"
#include "host/image_io/transfer_curve.h"

namespace fs = std::filesystem;

// The image library's PNG reader leaves a string behind on its error path (a long jump out of libpng), and
// keeps per-thread error texts for the life of the process: not leaks of ours (see image_library.supp).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libOpenImageIO\n";
}

namespace {

// An output is only committed when the file written opens again as what was written: a damaged or cut
// file, or one of another size, is refused with the reason.
// The Windows writer rounds half samples itself; it must give the bits the native writer's half type gives:
// ties to even (normal and subnormal), overflow to infinity, NaN kept.
TEST(ImageFiles, HalfSamplesRoundAsTheNativeWriterRoundsThem) {
    auto bitsOf = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, sizeof b);
        return b;
    };
    auto floatOf = [](uint32_t b) {
        float f;
        std::memcpy(&f, &b, sizeof f);
        return f;
    };
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 65504.0f,
                                 65519.0f,
                                 65520.0f,
                                 1e10f,
                                 -1e10f,
                                 std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 std::ldexp(1.0f, -24),
                                 std::ldexp(1.0f, -25),
                                 std::ldexp(1.5f, -25),
                                 std::ldexp(1.0f, -14),
                                 std::ldexp(0.99951171875f, -14)};
    // Exact ties between two halves (1 + k/1024 + 1/2048), both parities, in normal and subnormal range.
    for (int k = 0; k < 8; ++k)
        for (int e : {-20, -15, -1, 0, 7, 15}) values.push_back(std::ldexp(1.0f + (2 * k + 1) / 2048.0f, e));
    // And a sweep through every exponent of the float format.
    for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 4099) values.push_back(floatOf(uint32_t(b)));
    size_t differing = 0;
    for (float v : values) {
        const uint16_t expected = Imath::half(v).bits(), actual = image_io::detail::HalfFromFloat(v);
        if (expected != actual && differing++ < 5)
            ADD_FAILURE() << "float bits " << std::hex << bitsOf(v) << ": half " << expected << ", ours "
                          << actual;
    }
    EXPECT_EQ(0u, differing) << "of " << values.size();
}

TEST(ImageFiles, OnlyAFileThatReadsBackIsASuccess) {
    const fs::path dir = fs::temp_directory_path() / ("image-files-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path good = dir / "good.png";
    {
        auto out = OIIO::ImageOutput::create(good.string());
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(good.string(), OIIO::ImageSpec(20, 10, 3, OIIO::TypeDesc::UINT16)));
        const std::vector<uint16_t> pixels(20 * 10 * 3, 1000);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT16, pixels.data()));
        ASSERT_TRUE(out->close());
    }
    std::stringstream read;
    read << std::ifstream(good, std::ios::binary).rdbuf();
    const std::string png = read.str();
    const struct {
        std::string bytes;
        int width, height, channels;
        const char* says;  // "" when it reads back
    } cases[] = {{png, 20, 10, 3, ""},
                 {png.substr(0, 20), 20, 10, 3, "does not read back"},
                 {"not an image at all", 20, 10, 3, "does not read back"},
                 {png, 20, 10, 4, "reads back as 20 x 10 with 3 channel(s), not 20 x 10 with 4"},
                 {png, 21, 10, 3, "reads back as 20 x 10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        fileio::AtomicFile file;
        std::string why;
        ASSERT_TRUE(file.Open(dir / "out.png", why)) << why;
        ASSERT_TRUE(file.Write(c.bytes.data(), c.bytes.size()));
        const bool ok = image_io::detail::ReadsBack(file, ".png", c.width, c.height, c.channels, why);
        EXPECT_EQ(ok, *c.says == '\0') << why;
        if (*c.says) {
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
        }
        file.Discard();
    }
    fs::remove_all(dir);
}

// The curve a display file's samples are decoded by: its ICC profile's, else its colour space name's, else
// sRGB's.
TEST(ImageFiles, TransferCurvesFollowWhatTheFileSays) {
    const std::vector<uint8_t> profile18 =
        image_io::DisplayProfile(image_io::Rec709Chromaticities(), 1.8, "a display of gamma 1.8");
    ASSERT_FALSE(profile18.empty());
    const struct {
        std::vector<uint8_t> icc;
        const char* colourSpace;
        const char* name;
        double half;  // what 0.5 decodes to
    } cases[] = {{profile18, "sRGB", "the ICC profile's curve", std::pow(0.5, 461 / 256.0)},  // u8.8 gamma
                 {{}, "Gamma2.2", "gamma 2.2", std::pow(0.5, 2.2)},
                 {{}, "GammaCorrected1.8", "gamma 1.8", std::pow(0.5, 1.8)},
                 {{}, "Linear", "linear", 0.5},
                 {{}, "sRGB", "sRGB", std::pow((0.5 + 0.055) / 1.055, 2.4)},
                 {{}, "", "sRGB", std::pow((0.5 + 0.055) / 1.055, 2.4)},
                 {{1, 2, 3}, "Gamma2.2", "gamma 2.2", std::pow(0.5, 2.2)}};  // a damaged profile
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / '" + c.colourSpace + "'");
        const image_io::TransferCurve curve = image_io::TransferCurve::Of(c.icc, c.colourSpace);
        EXPECT_EQ(curve.name(), c.name);
        EXPECT_NEAR(curve.ToLinear(0.5), c.half, 1e-12);
        EXPECT_EQ(curve.ToLinear(0.0), 0.0);
        EXPECT_NEAR(curve.ToLinear(1.0), 1.0, 1e-12);
    }
}

// OpenEXR samples land in the document's planes wherever the file keeps them: colour or luminance first
// (luminance copied to all three), alpha and further channels after, half or float, scanlines or tiles, a
// data window away from the origin, associated colour divided by alpha unless the caller says otherwise.
TEST(ImageFiles, OpenExrSamplesReachTheirPlanes) {
    const fs::path dir = fs::temp_directory_path() / ("image-files-exr-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const int w = 37, h = 21;
    // A value exact in half precision for every sample; alpha steps 0, 0.25, ..., 1 along x.
    const auto value = [](const std::string& name, int x, int y, int c) {
        return name == "A" ? float(x % 5) / 4.0f : 0.25f + 0.5f * float(x) + 0.125f * float(y) + float(c);
    };
    const struct {
        std::vector<std::string> names;  // in the document's order
        OIIO::TypeDesc type;
        int originX, originY, tile;
        image_io::AlphaRequest alpha;
    } cases[] = {
        {{"R", "G", "B"}, OIIO::TypeDesc::HALF, 0, 0, 0, image_io::AlphaRequest::kAsFileSays},
        {{"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::FLOAT, 5, -3, 0, image_io::AlphaRequest::kAsFileSays},
        {{"R", "G", "B", "A"}, OIIO::TypeDesc::HALF, 0, 0, 16, image_io::AlphaRequest::kStraight},
        {{"Y", "A", "Z"}, OIIO::TypeDesc::FLOAT, 0, 0, 16, image_io::AlphaRequest::kAsFileSays},
        {{"Y", "BY", "RY"}, OIIO::TypeDesc::HALF, -2, 7, 0, image_io::AlphaRequest::kAsFileSays},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& n : c.names) label += n;
        SCOPED_TRACE(label + (c.tile ? " tiled" : "") + " at " + std::to_string(c.originX));
        const int channels = int(c.names.size());
        const fs::path path = dir / (label + ".exr");
        {
            OIIO::ImageSpec spec(w, h, channels, c.type);
            spec.channelnames = c.names;
            spec.alpha_channel = -1;
            spec.x = c.originX, spec.y = c.originY;
            if (c.tile) spec.tile_width = spec.tile_height = c.tile;
            std::vector<float> pixels(size_t(w) * h * channels);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int k = 0; k < channels; ++k)
                        pixels[(size_t(y) * w + x) * channels + k] = value(c.names[size_t(k)], x, y, k);
            auto out = OIIO::ImageOutput::create(path.string());
            ASSERT_TRUE(out && out->open(path.string(), spec));
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
            ASSERT_TRUE(out->close());
        }
        image_io::LoadedImage image;
        std::string error;
        ASSERT_TRUE(image_io::ReadImage(path, image_io::DepthRequest::kAuto, image, error, 0, c.alpha))
            << error;
        const host_core::Document& doc = image.document;
        const bool gray = c.names[0] == "Y";
        ASSERT_EQ(doc.depth(), 32);
        ASSERT_EQ(doc.width(), w);
        ASSERT_EQ(doc.height(), h);
        ASSERT_EQ(doc.planes(), gray ? channels + 2 : channels);
        const auto alpha = std::find(c.names.begin(), c.names.end(), "A");
        const bool divide = alpha != c.names.end() && c.alpha == image_io::AlphaRequest::kAsFileSays;
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int p = 0; p < doc.planes(); ++p) {
                    const int k = gray ? std::max(0, p - 2) : p;
                    float expected = value(c.names[size_t(k)], x, y, k);
                    const float a = divide ? value("A", x, y, 0) : 0.0f;
                    if (divide && p < 3 && a >= image_io::kLeastDividedAlpha)
                        expected = float(double(expected) / a);
                    if (doc.At32(x, y, p) != expected && wrong++ < 5)
                        ADD_FAILURE() << "(" << x << ", " << y << ") plane " << p << ": " << doc.At32(x, y, p)
                                      << ", not " << expected;
                }
        EXPECT_EQ(wrong, 0);
    }
    fs::remove_all(dir);
}

}  // namespace
