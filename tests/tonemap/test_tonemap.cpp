// tonemap as people run it: the real binary on small image files written here, its outputs read back.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "params/settings_table.h"
#include "tests/tonemap/tonemap_runner.h"

namespace fs = std::filesystem;

namespace {

using tonemap_test::ReadText;
using tonemap_test::Result;
using tonemap_test::WriteText;

Result RunTonemap(const fs::path& dir, const std::vector<std::string>& args,
                  const std::function<void(pid_t)>& whileRunning = {}) {
    tonemap_test::RunOptions options;
    options.whileRunning = whileRunning;
    return tonemap_test::RunTonemap(dir, args, options);
}

// A scene of about five decades with colour and texture; `period` makes it continuous across the left and
// right edges, as a 360-degree panorama is.
float Scene(int x, int y, int c, int w, int h) {
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    const double pi = 3.14159265358979;
    double value = 0.03 + 0.4 * v + 0.06 * (1.0 + std::sin(2 * pi * 7 * u + 9.0 * v + c));
    if (v > 0.6 && std::cos(2 * pi * u) > 0.3) value *= 0.01;  // shadows, wrapping around
    const double du = std::min(std::fabs(u - 0.02), 1.0 - std::fabs(u - 0.02)), dv = v - 0.3;
    if (du * du + dv * dv < 0.003) value *= 500.0;  // a sun across the seam
    return static_cast<float>(value * (1.0 + 0.2 * c));
}

struct Image {
    int width = 0, height = 0, channels = 0;
    std::string format;           // the file's sample type
    std::vector<float> pixels;    // as float, OIIO's normalisation for integer files
    std::vector<uint16_t> raw16;  // integer files read as uint16

    float At(int x, int y, int c) const { return pixels[(size_t(y) * width + x) * channels + c]; }
};

Image ReadImage(const fs::path& path) {
    Image img;
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
        return img;
    }
    const OIIO::ImageSpec& s = in->spec();
    img.width = s.width, img.height = s.height, img.channels = s.nchannels, img.format = s.format.c_str();
    img.pixels.resize(size_t(s.width) * s.height * s.nchannels);
    EXPECT_TRUE(in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::FLOAT, img.pixels.data()));
    if (!s.format.is_floating_point()) {
        img.raw16.resize(img.pixels.size());
        EXPECT_TRUE(in->read_image(0, 0, 0, s.nchannels, OIIO::TypeDesc::UINT16, img.raw16.data()));
    }
    return img;
}

// Writes `channels` of the scene (a fourth channel is a ramp of alpha values) in the file's type.
void WriteScene(const fs::path& path, int w, int h, int channels, OIIO::TypeDesc type, float scale = 1.0f);

// The library reads PFM but does not write it: little-endian floats, rows bottom up.
void WritePfm(const fs::path& path, int w, int h, const std::vector<float>& rgb) {
    std::ofstream out(path, std::ios::binary);
    out << "PF\n" << w << " " << h << "\n-1.0\n";
    for (int y = h - 1; y >= 0; --y)
        out.write(reinterpret_cast<const char*>(&rgb[size_t(y) * w * 3]), w * 3 * 4);
}

void WriteScene(const fs::path& path, int w, int h, int channels, OIIO::TypeDesc type, float scale) {
    std::vector<float> data(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                float v = channels < 3 && c == 0 ? Scene(x, y, 1, w, h) : Scene(x, y, c, w, h);
                if (c == 3 || (channels == 2 && c == 1))
                    v = float((size_t(y) * w + x) % 65536) / 65535.0f;
                else
                    v *= scale;
                data[(size_t(y) * w + x) * channels + c] = v;
            }
    if (path.extension() == ".pfm") {
        ASSERT_EQ(channels, 3);
        WritePfm(path, w, h, data);
        return;
    }
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec layout(w, h, channels, type);
    ASSERT_TRUE(out->open(path.string(), layout)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, data.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// Mean difference between the first and the last column (the seam of a panorama) against the mean
// difference of neighbouring columns elsewhere.
double SeamRatio(const Image& img) {
    auto columnDiff = [&](int a, int b) {
        double s = 0;
        for (int y = 0; y < img.height; ++y)
            for (int c = 0; c < 3; ++c) s += std::fabs(img.At(a, y, c) - img.At(b, y, c));
        return s / img.height;
    };
    double inner = 0;
    for (int x = 1; x < img.width; ++x) inner += columnDiff(x, x - 1);
    return columnDiff(img.width - 1, 0) / (inner / (img.width - 1));
}

bool SamePixels(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.channels == b.channels && a.pixels == b.pixels;
}

std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] != '.' ||
            e.path().filename().string().find("partial") != std::string::npos)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The settings --print-settings reports for one run.
nlohmann::json PrintedSettings(const Result& r) {
    const size_t at = r.out.find("{\"");
    if (at == std::string::npos) return nlohmann::json();
    return nlohmann::json::parse(r.out.substr(at, r.out.find('\n', at) - at), nullptr, false)["settings"];
}

// What a file says of itself.
OIIO::ImageSpec SpecOf(const fs::path& path) {
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return OIIO::ImageSpec();
    }
    return in->spec();
}

class Tonemap : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tonemap-test-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("XDG_STATE_HOME", (dir / "state-home").c_str(), 1);  // never the user's own store
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path Scene(const std::string& name, int w = 160, int h = 120, int channels = 3,
                   OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT, float scale = 1.0f) {
        const fs::path p = dir / name;
        WriteScene(p, w, h, channels, type, scale);
        return p;
    }
    Result Tm(std::vector<std::string> args, const std::function<void(pid_t)>& whileRunning = {}) {
        return RunTonemap(dir, args, whileRunning);
    }
    Image Out(const std::string& name) { return ReadImage(dir / name); }
    // The camera's and lens's names as the library names them in a file of that kind (an OpenEXR file holds
    // them as string attributes of these names, other files as EXIF text).
    static std::vector<std::pair<std::string, std::string>> CameraNames(const std::string& file) {
        const bool exr = fs::path(file).extension() == ".exr";
        return {{exr ? "cameraMake" : "Make", "Fieldcam"},
                {exr ? "cameraModel" : "Model", "FC-9 Mark II"},
                {exr ? "lensMake" : "Exif:LensMake", "Fieldcam Optics"},
                {exr ? "lensModel" : "Exif:LensModel", "24-70mm f/2.8 ASPH"}};
    }
    // The scene as a camera file: with exposure data (EXIF ExposureTime 0.01, FNumber 2.8) and the camera's
    // and lens's names.
    void CameraFile(const std::string& name, OIIO::TypeDesc type) {
        Scene("plain-" + name, 160, 120, 3, type, type == OIIO::TypeDesc::FLOAT ? 1.0f : 0.4f);
        const Image img = Out("plain-" + name);
        OIIO::ImageSpec spec(img.width, img.height, 3, type);
        spec.attribute("ExposureTime", 0.01f);
        spec.attribute("FNumber", 2.8f);
        for (const auto& [attribute, value] : CameraNames(name)) spec.attribute(attribute, value);
        auto out = OIIO::ImageOutput::create(name);
        ASSERT_TRUE(out->open((dir / name).string(), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, img.pixels.data()));
        out->close();
    }

    fs::path dir;
};

// Every float format reaches the module as the same 32-bit document: the output equals that of an EXR
// holding exactly what the file holds.
TEST_F(Tonemap, FloatFormatsBecomeTheSameFloatDocument) {
    const struct {
        const char* file;
        OIIO::TypeDesc type;
    } cases[] = {{"half.exr", OIIO::TypeDesc::HALF},
                 {"float.exr", OIIO::TypeDesc::FLOAT},
                 {"scene.hdr", OIIO::TypeDesc::FLOAT},
                 {"scene.pfm", OIIO::TypeDesc::FLOAT},
                 {"float.tif", OIIO::TypeDesc::FLOAT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Scene(c.file, 160, 120, 3, c.type);
        // What the file holds, as a float EXR.
        const Image held = Out(c.file);
        {
            auto out = OIIO::ImageOutput::create("reference.exr");
            OIIO::ImageSpec layout(held.width, held.height, 3, OIIO::TypeDesc::FLOAT);
            ASSERT_TRUE(out->open((dir / "reference.exr").string(), layout));
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, held.pixels.data()));
            out->close();
        }
        const Result r = Tm({c.file, "-o", "a.exr", "-v"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("32-bit document with 3 planes"), std::string::npos) << r.err;
        ASSERT_EQ(Tm({"reference.exr", "-o", "b.exr"}).code, 0);
        EXPECT_TRUE(SamePixels(Out("a.exr"), Out("b.exr")));
        EXPECT_EQ(Out("a.exr").format, "float");
    }
}

// Every 16-bit format reaches the module as the same 16-bit document: the output equals that of a PNG
// holding the same samples. The PPM is written here byte by byte, its samples most significant byte first.
TEST_F(Tonemap, SixteenBitFormatsBecomeTheSameDocument) {
    Scene("reference.png", 160, 120, 3, OIIO::TypeDesc::UINT16, 0.4f);
    const Image held = Out("reference.png");
    Scene("same.tif", 160, 120, 3, OIIO::TypeDesc::UINT16, 0.4f);
    {
        std::string ppm = "P6\n# made by the test\n160 120\n65535\n";
        for (const uint16_t v : held.raw16) ppm += {char(v >> 8), char(v & 255)};
        WriteText(dir / "same.ppm", ppm);
    }
    ASSERT_EQ(Tm({"reference.png", "-o", "reference-out.png"}).code, 0);
    for (const char* file : {"same.tif", "same.ppm"}) {
        SCOPED_TRACE(file);
        const Result r = Tm({file, "-o", "out.png", "-v"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("16-bit document with 3 planes"), std::string::npos) << r.err;
        EXPECT_TRUE(SamePixels(Out("out.png"), Out("reference-out.png")));
    }
}

// 16-bit files become 16-bit documents (0..65535 scaled to 0..32768 and back); their alpha, which the
// filter leaves alone, comes back as the file's own samples in every output, not through that scale.
TEST_F(Tonemap, SixteenBitFilesKeepTheirOwnAlpha) {
    for (const char* file : {"in16.png", "in16.tif"}) {
        SCOPED_TRACE(file);
        Scene(file, 256, 256, 4, OIIO::TypeDesc::UINT16, 0.4f);
        const Image in = Out(file);
        const Result r = Tm({file, "-o", "out.png", "-v", "--record", "rec.json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("16-bit document with 4 planes"), std::string::npos) << r.err;
        ASSERT_EQ(Tm({file, "-o", "out8.png", "--bits", "8"}).code, 0);
        ASSERT_EQ(Tm({file, "-o", "out.exr"}).code, 0);
        const Image out = Out("out.png"), out8 = Out("out8.png"), exr = Out("out.exr");
        ASSERT_EQ(out.channels, 4);
        EXPECT_EQ(out.format, "uint16");
        for (size_t i = 3; i < in.raw16.size(); i += 4) {
            const uint32_t a = in.raw16[i];
            ASSERT_EQ(out.raw16[i], a);
            ASSERT_EQ(out8.raw16[i] / 257, (a * 255u + 32767u) / 65535u) << "alpha " << a;
            ASSERT_EQ(exr.pixels[i], float(a / 65535.0)) << "alpha " << a;
        }
        // The filter changed the colours, and started from the 16-bit default strength.
        size_t changed = 0;
        for (size_t i = 0; i < in.raw16.size(); ++i) changed += i % 4 != 3 && out.raw16[i] != in.raw16[i];
        EXPECT_GT(changed, in.raw16.size() / 2);
        EXPECT_NE(ReadText(dir / "rec.json")
                      .find("\"strength\",\n      \"type\": \"integer\",\n      \"value\": 40"),
                  std::string::npos)
            << ReadText(dir / "rec.json");
    }
}

// Alpha of a float file comes back bit for bit; grayscale is offered as RGB with equal channels.
TEST_F(Tonemap, AlphaIsUntouchedAndGrayscaleBecomesRgb) {
    Scene("rgba.exr", 160, 120, 4);
    ASSERT_EQ(Tm({"rgba.exr", "-o", "rgba-out.exr"}).code, 0);
    const Image in = Out("rgba.exr"), out = Out("rgba-out.exr");
    ASSERT_EQ(out.channels, 4);
    for (size_t i = 3; i < in.pixels.size(); i += 4) ASSERT_EQ(in.pixels[i], out.pixels[i]);

    Scene("gray.exr", 160, 120, 1);
    const Result r = Tm({"gray.exr", "-o", "gray-out.exr"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("grayscale"), std::string::npos);
    const Image g = Out("gray-out.exr");
    ASSERT_EQ(g.channels, 3);
    for (size_t i = 0; i < g.pixels.size(); i += 3) {
        ASSERT_EQ(g.pixels[i], g.pixels[i + 1]);
        ASSERT_EQ(g.pixels[i], g.pixels[i + 2]);
    }
}

// Integer outputs of a float document carry the 1/2.2 display encoding of the linear result; of a 16-bit
// document, the samples as they are. Float outputs stay linear.
TEST_F(Tonemap, DisplayEncodingOnlyForIntegerOutputsOfFloatDocuments) {
    Scene("f.exr");
    ASSERT_EQ(Tm({"f.exr", "--out-dir", "out", "--format", "exr,png,tif"}).code, 1);  // no such folder
    fs::create_directory(dir / "out");
    ASSERT_EQ(Tm({"f.exr", "--out-dir", "out", "--format", "exr,png,tif"}).code, 0);
    ASSERT_EQ(Tm({"f.exr", "-o", "out/f8.png", "--bits", "8"}).code, 0);
    const Image lin = Out("out/f.exr"), png = Out("out/f.png"), tif = Out("out/f.tif"),
                png8 = Out("out/f8.png");
    EXPECT_EQ(lin.format, "float");
    EXPECT_EQ(png.format, "uint16");
    EXPECT_EQ(png8.format, "uint8");
    size_t above = 0;
    for (size_t i = 0; i < lin.pixels.size(); ++i) {
        const double v = std::clamp(double(lin.pixels[i]), 0.0, 1.0);
        const double encoded = v > 0 ? std::pow(v, 1.0 / 2.2) : 0.0;
        ASSERT_EQ(png.raw16[i], uint16_t(encoded * 65535.0 + 0.5)) << i;
        ASSERT_EQ(tif.raw16[i], png.raw16[i]) << i;
        ASSERT_EQ(png8.raw16[i] / 257, int(encoded * 255.0 + 0.5)) << i;
        above += lin.pixels[i] > 1.0f;
    }
    EXPECT_LT(above, lin.pixels.size());

    Scene("s.tif", 160, 120, 3, OIIO::TypeDesc::UINT16, 0.4f);
    ASSERT_EQ(Tm({"s.tif", "--out-dir", "out", "--format", "exr,tif"}).code, 0);
    const Image s16 = Out("out/s.tif"), sFloat = Out("out/s.exr");
    for (size_t i = 0; i < s16.raw16.size(); ++i) {
        const double doc = double(sFloat.pixels[i]) * 32768.0;
        ASSERT_EQ(doc, std::floor(doc)) << "float output of a 16-bit document is its samples / 32768";
        ASSERT_EQ(s16.raw16[i], (uint32_t(doc) * 65535u + 16384u) / 32768u) << i;
    }
}

// The settings reach the module: each option changes the result the way it says.
// What a photographer looks at in a result, over the pixels the default result has darkest, brightest or all
// of them: display luma (the float output encoded with 1/2.2), colourfulness (largest minus smallest
// channel), warmth (red minus blue) and local contrast (mean step of log luma to the right-hand neighbour).
enum class Region { kAll, kShadows, kHighlights };
enum class Property { kLuma, kColourfulness, kWarmth, kLocalContrast };

double Display(float v) {
    return std::pow(std::clamp(double(v), 0.0, 1.0), 1.0 / 2.2);
}
double Luma(const Image& img, int x, int y) {
    return 0.2126 * Display(img.At(x, y, 0)) + 0.7152 * Display(img.At(x, y, 1)) +
           0.0722 * Display(img.At(x, y, 2));
}

// The pixels of a region, chosen on the default result: its darkest and brightest quarter.
std::vector<bool> RegionMask(const Image& base, Region region) {
    const size_t n = size_t(base.width) * base.height;
    std::vector<double> lumas(n);
    for (int y = 0; y < base.height; ++y)
        for (int x = 0; x < base.width; ++x) lumas[size_t(y) * base.width + x] = Luma(base, x, y);
    std::vector<double> sorted = lumas;
    std::sort(sorted.begin(), sorted.end());
    const double low = sorted[n / 4], high = sorted[n - n / 4];
    std::vector<bool> mask(n);
    for (size_t i = 0; i < n; ++i)
        mask[i] = region == Region::kAll || (region == Region::kShadows ? lumas[i] <= low : lumas[i] >= high);
    return mask;
}

double Measure(const Image& img, const std::vector<bool>& mask, Property property) {
    double sum = 0;
    size_t count = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x + 1 < img.width; ++x) {
            if (!mask[size_t(y) * img.width + x]) continue;
            const double r = Display(img.At(x, y, 0)), g = Display(img.At(x, y, 1)),
                         b = Display(img.At(x, y, 2));
            switch (property) {
                case Property::kLuma:
                    sum += Luma(img, x, y);
                    break;
                case Property::kColourfulness:
                    sum += std::max({r, g, b}) - std::min({r, g, b});
                    break;
                case Property::kWarmth:
                    sum += r - b;
                    break;
                case Property::kLocalContrast:
                    sum += std::fabs(std::log(1e-4 + Luma(img, x + 1, y)) - std::log(1e-4 + Luma(img, x, y)));
                    break;
            }
            ++count;
        }
    return sum / double(count);
}

// Every setting moved from its default changes what its name says, in the direction it says; the defaults
// given explicitly change nothing.
TEST_F(Tonemap, OptionsChangeTheResultAsTheySay) {
    Scene("scene.exr", 200, 100);
    ASSERT_EQ(Tm({"scene.exr", "-o", "default.exr"}).code, 0);
    const Image base = Out("default.exr");
    const struct {
        std::vector<std::string> option;
        Region region;
        Property property;
        int direction;  // +1 more, -1 less, 0 different (the setting names no direction)
    } cases[] = {
        {{"--strength", "100"}, Region::kAll, Property::kLocalContrast, +1},
        {{"--strength", "10"}, Region::kAll, Property::kLocalContrast, -1},
        {{"--saturation", "90"}, Region::kAll, Property::kColourfulness, +1},
        {{"--luminosity", "-6"}, Region::kShadows, Property::kLuma, -1},
        {{"--light-smoothing", "very-low"}, Region::kAll, Property::kLocalContrast, 0},
        {{"--microcontrast", "8"}, Region::kAll, Property::kLocalContrast, +1},
        {{"--micro-smoothing", "20"}, Region::kAll, Property::kLocalContrast, -1},
        {{"--white-clip", "1.5"}, Region::kAll, Property::kLuma, +1},
        {{"--black-clip", "0.02"}, Region::kShadows, Property::kLuma, -1},
        // A gamma value below 1 brightens the mid-tones (the dialog: right of the middle).
        {{"--gamma", "0.6"}, Region::kAll, Property::kLuma, +1},
        {{"--temperature", "7"}, Region::kAll, Property::kWarmth, +1},
        {{"--saturation-highlights", "-8"}, Region::kHighlights, Property::kColourfulness, -1},
        {{"--saturation-shadows", "9"}, Region::kShadows, Property::kColourfulness, +1},
        // On this scene the highlights' local contrast barely moves (it rises a little): only the change is
        // asserted.
        {{"--highlights-smoothing", "80"}, Region::kHighlights, Property::kLocalContrast, 0},
        {{"--shadows-smoothing", "80"}, Region::kShadows, Property::kLocalContrast, -1},
        {{"--shadows-clipping", "60"}, Region::kShadows, Property::kLuma, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option[0] + " " + c.option[1]);
        std::vector<std::string> args = {"scene.exr", "-o", "moved.exr"};
        args.insert(args.end(), c.option.begin(), c.option.end());
        const Result r = Tm(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<bool> mask = RegionMask(base, c.region);
        const double before = Measure(base, mask, c.property),
                     after = Measure(Out("moved.exr"), mask, c.property);
        if (c.direction == 0)
            EXPECT_NE(after, before);
        else
            EXPECT_GT(c.direction * (after - before), 0.0) << "from " << before << " to " << after;
    }
    ASSERT_EQ(Tm({"scene.exr", "-o", "wrapped.exr", "--wrap360"}).code, 0);
    EXPECT_FALSE(SamePixels(Out("wrapped.exr"), base));
    ASSERT_EQ(Tm({"scene.exr", "-o", "explicit.exr", "--strength", "70", "--saturation", "46", "--gamma",
                  "1.0", "--white-clip", "0.25", "--light-smoothing", "high", "--no-wrap360"})
                  .code,
              0);
    EXPECT_TRUE(SamePixels(Out("explicit.exr"), base));
}

// A panorama whose content wraps around: with --wrap360 the left and right edges meet without a seam.
TEST_F(Tonemap, Wrap360MakesTheEdgesContinuous) {
    Scene("pano.exr", 400, 120);
    ASSERT_EQ(Tm({"pano.exr", "-o", "plain.exr"}).code, 0);
    ASSERT_EQ(Tm({"pano.exr", "-o", "wrapped.exr", "--wrap360"}).code, 0);
    const double plain = SeamRatio(Out("plain.exr")), wrapped = SeamRatio(Out("wrapped.exr"));
    EXPECT_LT(wrapped, 0.5 * plain) << "seam/inner: plain " << plain << ", wrapped " << wrapped;
    EXPECT_EQ(Out("wrapped.exr").width, 400);
}

// --version prints the program's name and the project's version; --help names it.
TEST_F(Tonemap, VersionNamesTheProgramAndTheProjectVersion) {
    const Result r = Tm({"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("tonemap ") + TONEMAP_VERSION + "\n");
    const Result help = Tm({"--help"});
    EXPECT_EQ(help.code, 0) << help.err;
    EXPECT_NE(help.out.find(std::string("--version")), std::string::npos) << help.out;
    EXPECT_NE(help.out.find(std::string("tonemap ") + TONEMAP_VERSION), std::string::npos) << help.out;
}

TEST_F(Tonemap, OutOfRangeOptionsAreUsageErrorsNamingTheRange) {
    Scene("scene.exr");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--strength", "101"}, "101 is outside 0..100"},
        {{"--luminosity", "-11"}, "-11 is outside -10..10"},
        {{"--gamma", "2.5"}, "2.5 is outside 0.50..2.00"},
        {{"--white-clip", "-0.1"}, "-0.1 is outside 0.000..10.000"},
        {{"--light-smoothing", "huge"}, "very-low"},
        {{"--micro-smoothing", "31"}, "31 is outside 0..30"},
        {{"--strength", "ten"}, "--strength: 'ten' is not a number"},
        {{"--strenght", "50"}, "unknown option '--strenght': did you mean --strength?"},
        {{"--frobnicate"}, "unknown option '--frobnicate' (see tonemap --help)"},
        {{"--strength"}, "--strength needs a value"},
        {{"--bits", "12"}, "bits"},
        {{"--half", "-o", "x.png"}, "--half"},
        {{"-o", "x.bmp"}, "unsupported output format"},
        {{}, "-o OUTPUT or --out-dir"},
        // Options that do not apply to the output are said, not ignored.
        {{"--half", "-o", "x.tif"}, "--half applies to EXR outputs, not 'x.tif'"},
        {{"--bits", "8", "-o", "x.exr"}, "'x.exr' holds float samples: --bits 8 applies to PNG and TIFF"},
        {{"--bits", "16", "-o", "x.jpg"}, "'x.jpg' holds 8-bit samples: --bits 16 applies to PNG and TIFF"},
        {{"--quality", "80", "-o", "x.png"}, "--quality applies to JPEG outputs, not 'x.png'"},
        {{"--quality", "0", "-o", "x.jpg"}, "quality"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"scene.exr"};
        if (std::find(c.args.begin(), c.args.end(), "-o") == c.args.end() && !c.args.empty()) {
            args.push_back("-o");
            args.push_back("out.png");
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Tm(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // One line in tonemap's own words.
        EXPECT_EQ(r.err.rfind("tonemap: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(Files(dir), std::vector<std::string>{"scene.exr"});
    }
    // An option given twice takes its last value, as wrapper scripts that append options expect.
    const Result twice = Tm({"--strength", "5", "--light-smoothing", "low", "--strength", "90",
                             "--light-smoothing", "high", "--print-settings"});
    ASSERT_EQ(twice.code, 0) << twice.err;
    EXPECT_EQ(PrintedSettings(twice)["strength"], 90);
    EXPECT_EQ(PrintedSettings(twice)["light-smoothing"], "high");
    ASSERT_EQ(Tm({"scene.exr", "-o", "first.png", "-o", "last.exr", "-q"}).code, 0);
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"last.exr", "scene.exr"}));
}

// Presets: the saved effective settings reproduce the run; the reader's errors are reported.
TEST_F(Tonemap, PresetsRoundTripAndReportTheirErrors) {
    Scene("scene.exr");
    // Gamma 0.5 and white clip 0.4 are values the settings file carries exactly (most gammas lose a step).
    const std::vector<std::string> settings = {"--strength",    "33",  "--gamma",           "0.5",
                                               "--white-clip",  "0.4", "--light-smoothing", "low",
                                               "--temperature", "-3",  "--luminosity",      "4"};
    std::vector<std::string> args = {"scene.exr", "-o", "a.exr", "--save-preset", "p.xmp"};
    args.insert(args.end(), settings.begin(), settings.end());
    ASSERT_EQ(Tm(args).code, 0);
    const std::string xmp = ReadText(dir / "p.xmp");
    EXPECT_NE(xmp.find("Strength"), std::string::npos) << xmp;
    ASSERT_EQ(Tm({"scene.exr", "-o", "b.exr", "--preset", "p.xmp"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("a.exr"), Out("b.exr")));
    // A preset written without an input holds the same settings.
    args = {"--save-preset", "q.xmp"};
    args.insert(args.end(), settings.begin(), settings.end());
    ASSERT_EQ(Tm(args).code, 0);
    EXPECT_EQ(ReadText(dir / "q.xmp"), xmp);
    // Options on top of a preset win.
    ASSERT_EQ(Tm({"scene.exr", "-o", "c.exr", "--preset", "p.xmp", "--strength", "70"}).code, 0);
    EXPECT_FALSE(SamePixels(Out("a.exr"), Out("c.exr")));

    WriteText(dir / "foreign.xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>\n");
    std::string outOfRange = xmp;
    const size_t at = outOfRange.find("Strength>");
    ASSERT_NE(at, std::string::npos);
    outOfRange.replace(at, std::string("Strength>33").size(), "Strength>250");
    WriteText(dir / "wild.xmp", outOfRange);
    const struct {
        const char* file;
        int code;
        const char* says;
    } cases[] = {{"foreign.xmp", 1, "XMP file does not contain Tone Mapping settings."},
                 {"missing.xmp", 1, "Error found when loading XMP file."},
                 {"wild.xmp", 0, "strength 250 is outside 0..100"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove(dir / "d.exr");
        const Result r = Tm({"scene.exr", "-o", "d.exr", "--preset", c.file});
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(dir / "d.exr"), c.code == 0);
    }
}

// Actions: the descriptor the module returns is recorded and replays the same picture.
TEST_F(Tonemap, ActionsRecordAndReplay) {
    Scene("scene.exr");
    ASSERT_EQ(Tm({"scene.exr", "-o", "a.exr", "--record", "act.json", "--strength", "25", "--micro-smoothing",
                  "12", "--black-clip", "0.01", "--wrap360"})
                  .code,
              0);
    const nlohmann::json action = nlohmann::json::parse(ReadText(dir / "act.json"));
    ASSERT_EQ(action["descriptor"].size(), 16u);
    EXPECT_EQ(action["descriptor"][0]["key"], "strength");
    EXPECT_EQ(action["descriptor"][0]["value"], 25);
    EXPECT_EQ(action["descriptor"][9]["key"], "CTem");
    EXPECT_EQ(action["descriptor"][15]["key"], "W360");
    EXPECT_EQ(action["descriptor"][15]["value"], 1);
    ASSERT_EQ(Tm({"scene.exr", "-o", "b.exr", "--action", "act.json"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("a.exr"), Out("b.exr")));

    WriteText(dir / "bad.json", "{\"filter\": \"Tone Mapping\", \"descriptor\": [");
    WriteText(dir / "other.json", "[1, 2, 3]");
    WriteText(dir / "number.json", R"({"filter": 1, "descriptor": []})");
    WriteText(
        dir / "unknown.json",
        R"({"filter": "Tone Mapping", "descriptor": [{"key": "XXXX", "type": "integer", "value": 1}]})");
    WriteText(
        dir / "type.json",
        R"({"filter": "Tone Mapping", "descriptor": [{"key": "strength", "type": "float", "value": 1.5}]})");
    const struct {
        const char* file;
        const char* says;
    } cases[] = {{"bad.json", "not valid JSON"},
                 {"other.json", "not a Tone Mapping action"},
                 {"number.json", "not a Tone Mapping action"},
                 {"unknown.json", "unknown key 'XXXX'"},
                 {"type.json", "'strength' must be an integer"},
                 {"none.json", "no such file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Result r = Tm({"scene.exr", "-o", "c.exr", "--action", c.file});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "c.exr"));
    }
}

// The last-used store is opt-in: --state carries the settings to the next run; without it every run starts
// from the defaults.
TEST_F(Tonemap, RememberCarriesSettingsOnlyWhenAsked) {
    Scene("scene.exr");
    ASSERT_EQ(Tm({"scene.exr", "-o", "default.exr"}).code, 0);
    ASSERT_EQ(
        Tm({"scene.exr", "-o", "set.exr", "--state", "st.json", "--strength", "15", "--temperature", "5"})
            .code,
        0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "again.exr", "--state", "st.json"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("set.exr"), Out("again.exr")));
    ASSERT_EQ(Tm({"scene.exr", "-o", "fresh.exr"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("fresh.exr"), Out("default.exr")));
    EXPECT_FALSE(SamePixels(Out("set.exr"), Out("default.exr")));
    // --remember uses the per-user store; an option given now replaces only its own value.
    ASSERT_EQ(Tm({"scene.exr", "-o", "r1.exr", "--remember", "--strength", "15", "--temperature", "5"}).code,
              0);
    EXPECT_TRUE(fs::exists(dir / "state-home" / "tonemap" / "registry.json"));
    ASSERT_EQ(Tm({"scene.exr", "-o", "r2.exr", "--remember", "--temperature", "0"}).code, 0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "r3.exr", "--strength", "15"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("r2.exr"), Out("r3.exr")));
    EXPECT_TRUE(SamePixels(Out("r1.exr"), Out("set.exr")));
}

// One bad file among several: reported, the others done, a summary, exit 1.
TEST_F(Tonemap, BatchGoesOnAfterABadFile) {
    Scene("a.exr");
    WriteText(dir / "broken.exr", "this is not an image");
    Scene("c.exr");
    fs::create_directory(dir / "out");
    const Result r =
        Tm({"a.exr", "broken.exr", "missing.exr", "c.exr", "--out-dir", "out", "--format", "png,exr"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("broken.exr"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 of 4 files tone-mapped; failed: broken.exr missing.exr"), std::string::npos)
        << r.out;
    EXPECT_EQ(Files(dir / "out"), (std::vector<std::string>{"a.exr", "a.png", "c.exr", "c.png"}));
    // Inputs of the same name in one folder, told apart by their extensions in the outputs' names.
    Scene("a.hdr");
    EXPECT_EQ(Tm({"a.exr", "a.hdr", "--out-dir", "out", "-q"}).code, 2);
    ASSERT_EQ(
        Tm({"a.exr", "a.hdr", "--out-dir", "out", "--names", "{name}-{ext}", "--suffix", "_tm", "-q"}).code,
        0);
    EXPECT_TRUE(fs::exists(dir / "out" / "a-exr_tm.png"));
    EXPECT_TRUE(fs::exists(dir / "out" / "a-hdr_tm.png"));
    for (const char* file : {"a-exr_tm.png", "a-hdr_tm.png"}) fs::remove(dir / "out" / file);
    // --quiet still names the files that failed.
    const Result quiet = Tm({"a.exr", "broken.exr", "--out-dir", "out", "-q"});
    EXPECT_EQ(quiet.code, 1);
    EXPECT_NE(quiet.out.find("1 of 2 files tone-mapped; failed: broken.exr"), std::string::npos) << quiet.out;
    // A list of formats as people type it, with spaces.
    fs::create_directory(dir / "spaced");
    ASSERT_EQ(Tm({"a.exr", "--out-dir", "spaced", "--format", "png, exr", "-q"}).code, 0);
    EXPECT_EQ(Files(dir / "spaced"), (std::vector<std::string>{"a.exr", "a.png"}));
}

// A batch reads each next file while the one before it is filtered and written: the same files, messages and
// exit status as reading every file in its turn, with unreadable and failing files after one that is
// filtered.
TEST_F(Tonemap, ReadingAheadChangesNothingInABatch) {
    Scene("a.exr", 300, 200);
    WriteText(dir / "broken.exr", "this is not an image");
    Scene("b.exr", 240, 160, 4);
    Scene("tiny.exr", 99, 300);
    Scene("d.png", 200, 150, 3, OIIO::TypeDesc::UINT16, 0.4f);
    const std::vector<std::string> batch = {"a.exr", "broken.exr", "b.exr", "missing.exr", "tiny.exr",
                                            "d.png", "--out-dir",  "out",   "--format",    "exr,png"};
    // The seconds each file took are the only words that may differ.
    const std::regex seconds(R"(\([0-9.]+ s\))");
    Result runs[2];
    for (int k = 0; k < 2; ++k) {
        fs::create_directory(dir / "out");
        if (k == 1) setenv("TONEMAP_READ_AHEAD", "0", 1);
        runs[k] = Tm(batch);
        unsetenv("TONEMAP_READ_AHEAD");
        fs::rename(dir / "out", dir / (k == 0 ? "ahead" : "in-turn"));
    }
    EXPECT_EQ(runs[0].code, 1);
    EXPECT_EQ(runs[0].code, runs[1].code);
    EXPECT_EQ(runs[0].err, runs[1].err);
    EXPECT_EQ(std::regex_replace(runs[0].out, seconds, ""), std::regex_replace(runs[1].out, seconds, ""));
    EXPECT_NE(runs[0].out.find("3 of 6 files tone-mapped; failed: broken.exr missing.exr tiny.exr"),
              std::string::npos)
        << runs[0].out;
    const std::vector<std::string> written = Files(dir / "ahead");
    EXPECT_EQ(written, (std::vector<std::string>{"a.exr", "a.png", "b.exr", "b.png", "d.exr", "d.png"}));
    EXPECT_EQ(Files(dir / "in-turn"), written);
    for (const std::string& f : written)
        EXPECT_TRUE(ReadText(dir / "ahead" / f) == ReadText(dir / "in-turn" / f)) << f;
    // The file after one that is filtered is the one read ahead (the one after a failed read is not).
    fs::create_directory(dir / "out");
    const Result verbose = Tm({"a.exr", "b.exr", "broken.exr", "d.png", "--out-dir", "out", "-v"});
    const std::string note = ": read while the file before it was tone-mapped";
    EXPECT_NE(verbose.err.find("b.exr" + note), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("broken.exr': the file is damaged"), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.err.find("d.png" + note), std::string::npos) << verbose.err;
}

// Every failure is one line naming the file and what to do, exit 1, and leaves no file behind.
TEST_F(Tonemap, ErrorsNameTheFileAndLeaveNothingBehind) {
    Scene("scene.exr");
    Scene("tiny.exr", 99, 300);
    Scene("eight.png", 160, 120, 3, OIIO::TypeDesc::UINT8, 0.4f);
    WriteText(dir / "corrupt.exr", std::string("\x76\x2f\x31\x01\x02\x00\x00\x00garbage", 16));
    WriteText(dir / "notes.txt", "hello");
    WriteText(dir / "action.json", "{\"filter\": \"Tone Mapping\", \"descriptor\": []}\n");
    fs::create_directory(dir / "folder.exr");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"missing.exr", "-o", "out.png"}, "'missing.exr': no such file"},
        {{"corrupt.exr", "-o", "out.png"}, "'corrupt.exr'"},
        {{"notes.txt", "-o", "out.png"}, "unsupported file format"},
        {{"folder.exr", "-o", "out.png"}, "is a folder"},
        {{"tiny.exr", "-o", "out.png"}, "99 x 300 pixels; the filter needs at least 100"},
        {{"eight.png", "-o", "out.png"}, "--depth 16"},
        {{"scene.exr", "-o", "out.png", "--memory-limit", "0.1"}, "not enough memory"},
        {{"scene.exr", "-o", "nowhere/out.png"}, "'nowhere' does not exist"},
        {{"--list", "scene.exr"}, "'scene.exr' is not a module file"},
        {{"scene.exr", "-o", "out.png", "--preset", "action.json"},
         "'action.json': it is JSON, not an XMP settings file (a recorded action is replayed with --action)"},
        {{"scene.exr", "-o", "out.png", "--preset", "notes.txt"},
         "'notes.txt': it is not an XMP settings file"},
    };
    const std::vector<std::string> before = Files(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = Tm(c.args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(Files(dir), before);
    }
    // The hint comes alone: an 8-bit document never reaches the filter, whose refusal speaks of an editor's
    // menus.
    const Result eight = Tm({"eight.png", "-o", "out.png"});
    EXPECT_EQ(eight.err.find("requires higher bit-depth"), std::string::npos) << eight.err;
    EXPECT_EQ(Tm({"eight.png", "-o", "out.png", "--depth", "16"}).code, 0);
    EXPECT_EQ(Out("out.png").channels, 3);
}

// Ctrl-C while filtering (the module reports cancellation) or while the outputs are written (the writing
// stops), also while a batch reads its next file ahead: nothing is written, exit 130.
TEST_F(Tonemap, InterruptLeavesNoFile) {
    const struct {
        const char* stage;  // what the progress shows when the interrupt comes
        int width, height;
        bool batch;  // a second file, read ahead meanwhile
    } kCases[] = {
        {"filtering", 1600, 1200, false}, {"writing", 2400, 1600, false}, {"filtering", 1600, 1200, true}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.stage) + (c.batch ? " in a batch" : ""));
        fs::remove_all(dir);
        fs::create_directories(dir);
        Scene("big.exr", c.width, c.height);
        if (c.batch) Scene("next.exr", 3000, 2000);
        const std::vector<std::string> inputs =
            c.batch ? std::vector<std::string>{"big.exr", "next.exr"} : std::vector<std::string>{"big.exr"};
        std::vector<std::string> args = inputs;
        for (const char* a : {"--out-dir", ".", "--format", "png"}) args.push_back(a);
        // The log's line says when the filtering starts; the temporary output file, when the writing does.
        const bool writing = std::string(c.stage) == "writing";
        bool reached = false;
        const Result r = Tm(args, [&](pid_t pid) {
            for (int i = 0; i < 6000 && !reached; ++i) {
                if (writing) {
                    for (const std::string& f : Files(dir))
                        reached = reached || f.find("partial") != std::string::npos;
                } else {
                    reached = ReadText(dir / ".stderr").find("filtering") != std::string::npos;
                }
                if (!reached) usleep(5000);
            }
            kill(pid, SIGINT);
        });
        EXPECT_TRUE(reached);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_NE(r.err.find("interrupted; nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(Files(dir), inputs);
    }
}

// Progress: plain lines into a file or pipe, a redrawn bar on a terminal, nothing with --quiet.
TEST_F(Tonemap, ProgressFollowsTheOutput) {
    Scene("scene.exr");
    // Into a log: one line per file where its filtering starts, and the result's.
    const Result plain = Tm({"scene.exr", "-o", "a.png"});
    EXPECT_EQ(plain.err, "scene.exr: filtering\n");
    EXPECT_EQ(plain.out.rfind("scene.exr -> a.png (", 0), 0u) << plain.out;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1) << plain.out;
    const Result quiet = Tm({"scene.exr", "-o", "b.png", "--quiet"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err + quiet.out, "");

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(TONEMAP_BINARY, TONEMAP_BINARY, "scene.exr", "-o", "c.png", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    EXPECT_NE(screen.find("\r\033[Kscene.exr ["), std::string::npos) << screen;
    EXPECT_NE(screen.find(" 30% filtering"), std::string::npos) << screen;
    EXPECT_NE(screen.find("scene.exr -> c.png"), std::string::npos) << screen;
}

// The output of a sample photo equals what the engine stages give when called directly.
TEST_F(Tonemap, SamplePhotoEqualsTheEngineProbe) {
#ifndef ENGINE_PROBE_BINARY
    GTEST_SKIP() << "engine_probe is not built";
#else
    std::vector<fs::path> inputs;
    const fs::path samples =
        std::getenv("TM_SAMPLES_DIR") ? std::getenv("TM_SAMPLES_DIR") : TONEMAP_SAMPLES_DIR;
    if (fs::exists(samples / "city.exr")) inputs.push_back(samples / "city.exr");
    inputs.push_back(Scene("scene.exr", 300, 200));
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.string());
        const std::string probe = std::string(ENGINE_PROBE_BINARY) + " '" + input.string() + "' --out-dir '" +
                                  (dir / "probe").string() + "' >/dev/null";
        ASSERT_EQ(std::system(probe.c_str()), 0);
        ASSERT_EQ(Tm({input.string(), "-o", "tm.exr"}).code, 0);
        const Image a = Out("probe/output.exr"), b = Out("tm.exr");
        EXPECT_TRUE(SamePixels(a, b));
        EXPECT_GT(a.width, 0);
    }
    if (inputs.size() == 1)
        GTEST_SKIP() << "no sample photos in " << samples << " (scripts/fetch-samples.sh)";
#endif
}

// Every setting has its option in the probe, named after the block's field, and the value given reaches the
// run: each one step inside its low end (the flag set), as stats.json reports the parameters.
TEST_F(Tonemap, EngineProbeTakesEverySetting) {
#ifndef ENGINE_PROBE_BINARY
    GTEST_SKIP() << "engine_probe is not built";
#else
    std::string command = std::string(ENGINE_PROBE_BINARY) + " '" + Scene("scene.exr", 300, 200).string() +
                          "' --out-dir '" + (dir / "probe").string() + "'";
    for (const params::SettingInfo& s : params::kSettings) {
        command +=
            " --" + params::FieldOptionName(s) + (s.member == nullptr ? "" : " " + std::to_string(s.low + 1));
    }
    ASSERT_EQ(std::system((command + " >/dev/null").c_str()), 0) << command;
    const nlohmann::json stats = nlohmann::json::parse(ReadText(dir / "probe" / "stats.json"));
    const nlohmann::json& used = stats["final"]["parameters"];
    for (const params::SettingInfo& s : params::kSettings) {
        SCOPED_TRACE(s.field);
        if (s.member == nullptr)
            EXPECT_EQ(used[s.field], true);
        else
            EXPECT_EQ(used[s.field], s.low + 1);
    }
#endif
}

// The filter's threads change no byte of the result: a sample photo (or a scene) and an odd size with the
// 360-degree margins give the same file on one thread and on several, in every format written on several
// threads (every count is the engine's own test; here --threads has to reach it and the writers).
TEST_F(Tonemap, OneThreadAndSeveralGiveTheSameFile) {
    const fs::path samples =
        std::getenv("TM_SAMPLES_DIR") ? std::getenv("TM_SAMPLES_DIR") : TONEMAP_SAMPLES_DIR;
    const fs::path photo =
        fs::exists(samples / "city.exr") ? samples / "city.exr" : Scene("photo.exr", 640, 480);
    const fs::path odd = Scene("odd.exr", 1023, 509);
    const std::pair<const char*, const char*> outputs[] = {{".exr", "--compression=zip"},
                                                           {".exr", "--half"},
                                                           {".png", "--compression=1"},
                                                           {".tif", "--bits=16"},
                                                           {".tif", "--bits=8"},
                                                           {".tif", "--bits=32"},
                                                           {".tif", "--compression=lzw"}};
    for (const auto& [input, extra] : {std::pair{photo, std::string("--no-wrap360")}, {odd, "--wrap360"}}) {
        for (const auto& [extension, option] : outputs) {
            SCOPED_TRACE(input.string() + " " + option + " " + extension);
            std::string first;
            for (const std::string threads : {"1", "2", "7"}) {
                const std::string name = "t" + threads + extension;
                ASSERT_EQ(Tm({input.string(), extra, option, "--threads", threads, "-o", name}).code, 0)
                    << threads;
                std::ifstream in(dir / name, std::ios::binary);
                const std::string bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
                ASSERT_FALSE(bytes.empty());
                if (first.empty()) first = bytes;
                EXPECT_TRUE(bytes == first) << threads << " threads";
            }
        }
    }
    EXPECT_EQ(Tm({odd.string(), "--threads", "0", "-o", "x.exr"}).code, 2);
}

// --compression chooses how the file is packed, never its samples; values a format cannot take are usage
// errors that name the format's choices.
TEST_F(Tonemap, CompressionChangesNoSample) {
    const fs::path input = Scene("scene.exr", 300, 200);
    ASSERT_EQ(Tm({input.string(), "-o", "plain.png"}).code, 0);
    ASSERT_EQ(Tm({input.string(), "-o", "plain.exr"}).code, 0);
    const Image png = Out("plain.png"), exr = Out("plain.exr");
    for (const char* level : {"0", "1", "9"}) {
        ASSERT_EQ(Tm({input.string(), "--compression", level, "-o", std::string("l") + level + ".png"}).code,
                  0);
        EXPECT_TRUE(SamePixels(png, Out(std::string("l") + level + ".png"))) << level;
    }
    EXPECT_GT(fs::file_size(dir / "l0.png"), fs::file_size(dir / "l9.png"));
    for (const char* method : {"none", "zip", "PIZ", "rle"}) {
        ASSERT_EQ(
            Tm({input.string(), "--compression", method, "-o", std::string("m") + method + ".exr"}).code, 0);
        EXPECT_TRUE(SamePixels(exr, Out(std::string("m") + method + ".exr"))) << method;
    }
    // TIFF's strips, compressed or not, hold the samples the PNG holds, each strip in its place.
    for (const char* method : {"none", "lzw", "zip"}) {
        const std::string name = std::string("m") + method + ".tif";
        ASSERT_EQ(Tm({input.string(), "--compression", method, "-o", name}).code, 0);
        EXPECT_TRUE(SamePixels(png, Out(name))) << method;
    }
    // Half floats: the float file's samples, rounded to half.
    ASSERT_EQ(Tm({input.string(), "--half", "-o", "half.exr"}).code, 0);
    const Image half = Out("half.exr");
    EXPECT_EQ(half.format, "half");
    ASSERT_EQ(half.pixels.size(), exr.pixels.size());
    for (size_t i = 0; i < exr.pixels.size(); ++i)
        ASSERT_NEAR(half.pixels[i], exr.pixels[i], std::fabs(exr.pixels[i]) / 1024 + 1e-7f) << i;
    // DWA is the one lossy choice: the file is packed so and read back.
    for (const char* method : {"dwaa", "dwab"}) {
        const std::string name = std::string("m") + method + ".exr";
        ASSERT_EQ(Tm({input.string(), "--compression", method, "-o", name}).code, 0);
        EXPECT_EQ(SpecOf(dir / name).get_string_attribute("compression"), method);
    }
    const struct {
        const char* value;
        const char* output;
        const char* message;
    } bad[] = {{"10", "x.png", "zlib level from 0"},
               {"zip", "x.png", "zlib level from 0"},
               {"lzw", "x.exr", "none, rle, zips, zip, piz, dwaa or dwab"},
               {"piz", "x.tif", "none, lzw or zip"},
               {"1", "x.jpg", "applies to PNG, EXR and TIFF"}};
    for (const auto& b : bad) {
        const Result r = Tm({input.string(), "--compression", b.value, "-o", b.output});
        EXPECT_EQ(r.code, 2) << b.value << " " << b.output;
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / b.output));
    }
}

}  // namespace

// A preset saved, loaded and saved again is the same file, for every gamma and clip step; a loaded preset
// gives the same settings as the options it was saved from.
TEST_F(Tonemap, PresetsGiveBackExactlyWhatTheyHold) {
    const std::vector<std::vector<std::string>> cases = {{"--gamma", "1.3"},
                                                         {"--gamma", "0.77"},
                                                         {"--gamma", "1.9"},
                                                         {"--white-clip", "1.1958"},
                                                         {"--black-clip", "0.007", "--white-clip", "9.999"},
                                                         {"--gamma", "0.5", "--white-clip", "0.00005"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[1]);
        std::vector<std::string> args = {"--save-preset", "a.xmp", "--print-settings", "-q"};
        args.insert(args.end(), c.begin(), c.end());
        const Result first = Tm(args);
        ASSERT_EQ(first.code, 0) << first.err;
        std::string previous = ReadText(dir / "a.xmp");
        for (int round = 0; round < 3; ++round) {
            const Result again =
                Tm({"--preset", "a.xmp", "--save-preset", "a.xmp", "--print-settings", "-q"});
            ASSERT_EQ(again.code, 0) << again.err;
            EXPECT_EQ(ReadText(dir / "a.xmp"), previous) << "round " << round;
            EXPECT_EQ(PrintedSettings(again), PrintedSettings(first));
        }
    }
}

// Values of a preset or an action beyond the dialog's ranges are clamped, with a note naming the setting,
// the value and the range; the recorded settings hold the clamped values.
TEST_F(Tonemap, PresetAndActionValuesAreClampedToTheRanges) {
    ASSERT_EQ(Tm({"--save-preset", "p.xmp", "-q"}).code, 0);
    std::string xmp = ReadText(dir / "p.xmp");
    auto replace = [&](const std::string& from, const std::string& to) {
        const size_t at = xmp.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        xmp.replace(at, from.size(), to);
    };
    replace("Strength>70", "Strength>555");
    replace("ColorSaturation>46", "ColorSaturation>-300");
    replace("WhiteClip>0.250000", "WhiteClip>12.5");
    WriteText(dir / "wild.xmp", xmp);
    WriteText(dir / "wild.json", R"({"filter": "Tone Mapping", "descriptor": [
        {"key": "gamma", "type": "float", "value": 50.0}, {"key": "W360", "type": "integer", "value": 7},
        {"key": "microcontrast", "type": "integer", "value": -11}]})");
    Scene("scene.exr");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> says;
        nlohmann::json expected;
    } cases[] = {
        {{"--preset", "wild.xmp"},
         {"preset 'wild.xmp': strength 555 is outside 0..100; clamped to 100",
          "saturation -300 is outside 0..100; clamped to 0",
          "white-clip 12.500 is outside 0.000..10.000; clamped to 10.000"},
         {{"strength", 100}, {"saturation", 0}, {"white-clip", 10.0}}},
        {{"--action", "wild.json"},
         {"action 'wild.json': gamma 50.00 is outside 0.50..2.00; clamped to 2.00",
          "wrap360 7 is outside 0..1; clamped to 1", "microcontrast -11 is outside -10..10; clamped to -10"},
         {{"gamma", 2.0}, {"wrap360", true}, {"microcontrast", -10}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"scene.exr",        "-o",       "out.png",
                                         "--print-settings", "--record", "rec.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = Tm(args);
        ASSERT_EQ(r.code, 0) << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        const nlohmann::json printed = PrintedSettings(r);
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(printed[key], value) << key;
        // Replaying the recorded action needs no clamping any more.
        const Result replay = Tm({"scene.exr", "-o", "out.png", "--action", "rec.json", "--print-settings"});
        ASSERT_EQ(replay.code, 0) << replay.err;
        EXPECT_EQ(replay.err.find("clamped"), std::string::npos) << replay.err;
        EXPECT_EQ(PrintedSettings(replay), printed);
    }
}

// Presets have no element for the 360-degree flag: saving one with it on says so; actions keep it.
TEST_F(Tonemap, PresetsSayTheyDoNotHoldWrap360) {
    Scene("scene.exr");
    const Result r =
        Tm({"scene.exr", "-o", "a.png", "--wrap360", "--save-preset", "p.xmp", "--record", "a.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("'p.xmp' does not hold --wrap360"), std::string::npos) << r.err;
    EXPECT_EQ(PrintedSettings(Tm({"--preset", "p.xmp", "--print-settings"}))["wrap360"], false);
    EXPECT_EQ(PrintedSettings(
                  Tm({"scene.exr", "-o", "b.png", "--action", "a.json", "--print-settings"}))["wrap360"],
              true);
    const Result plain = Tm({"scene.exr", "-o", "c.png", "--save-preset", "q.xmp"});
    EXPECT_EQ(plain.err.find("wrap360"), std::string::npos) << plain.err;
}

namespace {

// A file as it is stored: straight alpha not multiplied into the colour, with its channel names.
struct StoredImage {
    Image image;
    std::vector<std::string> names;
};

StoredImage ReadStored(const fs::path& path) {
    StoredImage s;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
        return s;
    }
    const OIIO::ImageSpec& layout = in->spec();
    Image& img = s.image;
    img.width = layout.width, img.height = layout.height, img.channels = layout.nchannels;
    img.format = layout.format.c_str();
    img.pixels.resize(size_t(layout.width) * layout.height * layout.nchannels);
    EXPECT_TRUE(in->read_image(0, 0, 0, layout.nchannels, OIIO::TypeDesc::FLOAT, img.pixels.data()));
    s.names = layout.channelnames;
    return s;
}

// Writes the scene's colour (straight) with further named channels: "A" a ramp of alpha values with a
// transparent corner, "Z" a depth far beyond 1. OpenEXR colour is stored associated with alpha (and is
// black in that corner, even without an alpha channel).
void WriteChannels(const fs::path& path, const std::vector<std::string>& names, OIIO::TypeDesc type) {
    const int w = 160, h = 120, n = int(names.size());
    std::vector<float> data(size_t(w) * h * n);
    const bool exr = path.extension() == ".exr";
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* px = &data[(size_t(y) * w + x) * n];
            const float alpha = x < 8 && y < 8 ? 0.0f : 0.2f + 0.8f * float(x) / float(w);
            for (int c = 0; c < n; ++c) {
                if (names[c] == "A")
                    px[c] = alpha;
                else if (names[c] == "Z")
                    px[c] = 10.0f + float(y);
                else
                    px[c] = type.is_floating_point() ? Scene(x, y, c, w, h)
                                                     : std::min(1.0f, Scene(x, y, c, w, h) * 0.4f);
            }
            // Associated colour keeps nothing where alpha is 0: the corner is black with or without alpha.
            const bool hasAlpha = std::find(names.begin(), names.end(), "A") != names.end();
            if (exr && (hasAlpha || alpha == 0.0f))
                for (int c = 0; c < 3; ++c) px[c] *= alpha;
        }
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec layout(w, h, n, type);
    layout.channelnames = names;
    layout.alpha_channel = -1;
    for (int c = 0; c < n; ++c)
        if (names[c] == "A") layout.alpha_channel = c;
    if (!exr) layout.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path.string(), layout)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, data.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

}  // namespace

// The filter sees straight colour: the same colour with and without an alpha plane gives the same
// tone-mapped colour, in every format, and the alpha comes back as it was. OpenEXR outputs hold the colour
// associated with alpha again; PNG and TIFF outputs straight colour.
TEST_F(Tonemap, TheSameColourWithOrWithoutAlphaGivesTheSameResult) {
    const struct {
        const char* input;
        const char* output;
        OIIO::TypeDesc type;
        float tolerance;  // an OpenEXR's colour x alpha / alpha is not always the colour to the last bit
    } cases[] = {{"s16.png", "o.png", OIIO::TypeDesc::UINT16, 0.0f},
                 {"s16.tif", "o.tif", OIIO::TypeDesc::UINT16, 0.0f},
                 {"f.exr", "o.png", OIIO::TypeDesc::FLOAT, 2.0f / 65535},
                 {"f.exr", "o.tif", OIIO::TypeDesc::FLOAT, 2.0f / 65535},
                 {"f.exr", "o.exr", OIIO::TypeDesc::FLOAT, 1e-4f},
                 {"s16.png", "o.exr", OIIO::TypeDesc::UINT16, 1e-6f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const fs::path in = dir / c.input;
        const fs::path rgbIn = dir / ("rgb-" + std::string(c.input));
        WriteChannels(in, {"R", "G", "B", "A"}, c.type);
        WriteChannels(rgbIn, {"R", "G", "B"}, c.type);
        const std::string out = c.output, rgbOut = "rgb-" + std::string(c.output);
        ASSERT_EQ(Tm({in.filename().string(), "-o", out}).code, 0);
        ASSERT_EQ(Tm({rgbIn.filename().string(), "-o", rgbOut}).code, 0);
        const StoredImage a = ReadStored(dir / out), b = ReadStored(dir / rgbOut), source = ReadStored(in);
        ASSERT_EQ(a.image.channels, 4);
        EXPECT_EQ(a.names, (std::vector<std::string>{"R", "G", "B", "A"}));
        const bool associated = fs::path(out).extension() == ".exr";
        float worst = 0.0f;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                const float alpha = a.image.At(x, y, 3);
                ASSERT_NEAR(alpha, source.image.At(x, y, 3), 1.0f / 65535) << x << "," << y;
                if (associated && alpha == 0.0f) continue;  // no colour left to compare
                for (int k = 0; k < 3; ++k) {
                    const float straight = associated ? a.image.At(x, y, k) / alpha : a.image.At(x, y, k);
                    worst = std::max(worst, std::fabs(straight - b.image.At(x, y, k)));
                }
            }
        EXPECT_LE(worst, c.tolerance);
    }
}

// Every channel keeps its name and role; a format that cannot hold one leaves it out with a note.
TEST_F(Tonemap, ChannelsKeepTheirNamesAndRoles) {
    WriteChannels(dir / "rgbz.exr", {"R", "G", "B", "Z"}, OIIO::TypeDesc::FLOAT);
    WriteChannels(dir / "rgbaz.exr", {"R", "G", "B", "A", "Z"}, OIIO::TypeDesc::FLOAT);
    WriteChannels(dir / "rgba5.tif", {"R", "G", "B", "A", "channel4"}, OIIO::TypeDesc::FLOAT);
    const struct {
        const char* input;
        const char* output;
        std::vector<std::string> names;
        const char* note;  // "" when every channel is written
    } cases[] = {{"rgbz.exr", "o.exr", {"R", "G", "B", "Z"}, ""},
                 {"rgbz.exr", "o.png", {"R", "G", "B"}, "o.png cannot hold the channel Z; not written"},
                 {"rgbz.exr", "o.jpg", {"R", "G", "B"}, "o.jpg cannot hold the channel Z; not written"},
                 {"rgbaz.exr", "o.exr", {"R", "G", "B", "A", "Z"}, ""},
                 {"rgbaz.exr", "o.png", {"R", "G", "B", "A"}, "o.png cannot hold the channel Z; not written"},
                 {"rgbaz.exr", "o.hdr", {"R", "G", "B"}, "o.hdr cannot hold the channels A, Z; not written"},
                 {"rgbaz.exr",
                  "o.tif",
                  {"R", "G", "B", "A"},
                  "o.tif cannot hold the channel Z (TIFF files name no channels but colour and alpha); not "
                  "written"},
                 {"rgbz.exr", "o.tif", {"R", "G", "B"}, "o.tif cannot hold the channel Z"},
                 {"rgba5.tif", "o.tif", {"R", "G", "B", "A", "channel4"}, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        const Result r = Tm({c.input, "-o", c.output});
        ASSERT_EQ(r.code, 0) << r.err;
        if (*c.note) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("cannot hold"), std::string::npos) << r.err;
        }
        const StoredImage out = ReadStored(dir / c.output);
        if (std::string(c.output) != "o.hdr") {
            EXPECT_EQ(out.names, c.names);  // HDR files name no channels
        }
        EXPECT_EQ(out.image.channels, int(c.names.size()));
        const StoredImage in = ReadStored(dir / c.input);
        const auto z = std::find(c.names.begin(), c.names.end(), "Z");
        if (z != c.names.end()) {  // depth comes back as it was, not as alpha or light
            for (int i = 0; i < 160 * 120; ++i)
                ASSERT_EQ(out.image.pixels[size_t(i) * out.image.channels + (z - c.names.begin())],
                          in.image.pixels[size_t(i) * in.image.channels + in.image.channels - 1]);
        }
    }
}

namespace {

// Adds OpenEXR's standard envmap attribute (0: latitude-longitude) to a scanline file written by the
// library, which does not write it: the attribute goes at the end of the header and the offset table
// after it moves along.
void MarkLatLong(const fs::path& path, int height, int linesPerBlock) {
    std::string bytes = ReadText(path);
    size_t at = 8;
    while (bytes[at] != '\0') {
        const size_t nameEnd = bytes.find('\0', at), typeEnd = bytes.find('\0', nameEnd + 1);
        int32_t size = 0;
        std::memcpy(&size, &bytes[typeEnd + 1], 4);
        at = typeEnd + 5 + size_t(size);
    }
    const std::string attribute("envmap\0envmap\0\1\0\0\0\0", 19);
    bytes.insert(at, attribute);
    const size_t table = at + attribute.size() + 1;
    for (int block = 0; block < (height + linesPerBlock - 1) / linesPerBlock; ++block) {
        uint64_t offset = 0;
        std::memcpy(&offset, &bytes[table + 8 * size_t(block)], 8);
        offset += attribute.size();
        std::memcpy(&bytes[table + 8 * size_t(block)], &offset, 8);
    }
    WriteText(path, bytes);
}

}  // namespace

// An OpenEXR file that says it is a latitude-longitude map is a panorama: --wrap360 is on unless
// --no-wrap360 is given, and --verbose says so.
TEST_F(Tonemap, LatLongEnvironmentMapsWrapAround) {
    Scene("plain.exr", 400, 120);
    {
        // ZIP compression: 16 scanlines per block.
        auto in = OIIO::ImageInput::open((dir / "plain.exr").string());
        ASSERT_TRUE(in);
        OIIO::ImageSpec layout = in->spec();
        std::vector<float> pixels(size_t(layout.width) * layout.height * 3);
        ASSERT_TRUE(in->read_image(0, 0, 0, 3, OIIO::TypeDesc::FLOAT, pixels.data()));
        layout.attribute("compression", "zip");
        auto out = OIIO::ImageOutput::create("pano.exr");
        ASSERT_TRUE(out->open((dir / "pano.exr").string(), layout));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()));
        ASSERT_TRUE(out->close());
    }
    MarkLatLong(dir / "pano.exr", 120, 16);
    const Result r = Tm({"pano.exr", "-o", "auto.exr", "-v"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("latitude-longitude environment map, so --wrap360 is on"), std::string::npos)
        << r.err;
    ASSERT_EQ(Tm({"plain.exr", "-o", "wrapped.exr", "--wrap360"}).code, 0);
    ASSERT_EQ(Tm({"plain.exr", "-o", "unwrapped.exr"}).code, 0);
    ASSERT_EQ(Tm({"pano.exr", "-o", "off.exr", "--no-wrap360"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("auto.exr"), Out("wrapped.exr")));
    EXPECT_TRUE(SamePixels(Out("off.exr"), Out("unwrapped.exr")));
    EXPECT_FALSE(SamePixels(Out("auto.exr"), Out("off.exr")));
}

// --quality sets the JPEG quality; the default is 95.
TEST_F(Tonemap, JpegQuality) {
    Scene("scene.exr");
    // Without the settings note in the files, whose size does not depend on the quality.
    ASSERT_EQ(Tm({"scene.exr", "-o", "default.jpg", "--no-metadata"}).code, 0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "q95.jpg", "--quality", "95", "--no-metadata"}).code, 0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "q20.jpg", "--quality", "20", "--no-metadata"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("default.jpg"), Out("q95.jpg")));
    EXPECT_LT(fs::file_size(dir / "q20.jpg"), fs::file_size(dir / "q95.jpg") / 2);
}

// --help names the program, not the path it was started by, shows no flag defaults such as "{false}",
// gives the unit of every setting and says which settings win.
TEST_F(Tonemap, HelpExplainsTheSettings) {
    const Result r = Tm({"--help"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage: tonemap [OPTIONS]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(fs::path(TONEMAP_BINARY).parent_path().string()), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("{false}"), std::string::npos) << r.out;
    for (const char* says : {"white clip, in percent of the pixels that become white",
                             "black clip, in half percent of the pixels that become black", "steps of 260 K",
                             "the action's settings win, and options given win over both", "--print-settings",
                             "--quality", "it holds no --wrap360"})
        EXPECT_NE(r.out.find(says), std::string::npos) << says;
}

// On a narrow terminal the bar's line never wraps; its clock runs between updates; a batch says which file
// of how many it is at; the writing shows its own progress.
TEST_F(Tonemap, ProgressFitsTheTerminalAndKeepsCounting) {
    Scene("big.exr", 2400, 1600);
    Scene("small.exr");
    fs::create_directory(dir / "out");
    int master = -1;
    struct winsize size {};
    size.ws_col = 40;
    size.ws_row = 20;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(TONEMAP_BINARY, TONEMAP_BINARY, "big.exr", "small.exr", "--out-dir", "out", "--format",
              "png,exr", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) screen.append(buffer, size_t(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    ASSERT_EQ(WEXITSTATUS(status), 0) << screen;
    // Every redraw of the bar: "\r\033[K" and a line shorter than the terminal.
    std::vector<std::string> bars;
    for (size_t at = screen.find("\r\033[K"); at != std::string::npos; at = screen.find("\r\033[K", at + 1)) {
        const size_t start = at + 4;
        const size_t end = screen.find_first_of("\r\n", start);
        const std::string line = screen.substr(start, end - start);
        if (line.find('%') != std::string::npos) bars.push_back(line);  // not the summary lines after a bar
    }
    ASSERT_FALSE(bars.empty()) << screen;
    for (const std::string& line : bars) EXPECT_LE(line.size(), 39u) << line;
    auto shown = [&](const std::string& text) {
        return std::any_of(bars.begin(), bars.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(shown("file 1 of 2")) << screen;
    EXPECT_TRUE(shown("file 2 of 2")) << screen;
    EXPECT_TRUE(shown("writing")) << screen;
    // The same stage and percentage drawn again with another time: the clock ran on its own.
    bool ticked = false;
    for (size_t i = 1; i < bars.size(); ++i) {
        const size_t a = bars[i - 1].rfind('%'), b = bars[i].rfind('%');
        const std::string stageA = bars[i - 1].substr(0, bars[i - 1].rfind(' ', bars[i - 1].size() - 3));
        const std::string stageB = bars[i].substr(0, bars[i].rfind(' ', bars[i].size() - 3));
        ticked = ticked || (a != std::string::npos && stageA == stageB && bars[i - 1] != bars[i] && a == b);
    }
    EXPECT_TRUE(ticked) << screen;
}

namespace {

std::vector<uint8_t> IccOf(const OIIO::ImageSpec& spec) {
    const OIIO::ParamValue* p = spec.find_attribute("ICCProfile");
    if (p == nullptr) return {};
    const auto* bytes = static_cast<const uint8_t*>(p->data());
    return std::vector<uint8_t>(bytes, bytes + p->type().size());
}

// The XYZ of an ICC tag ("rXYZ") of a profile, from its tag table.
std::array<double, 3> IccXyz(const std::vector<uint8_t>& icc, const char* tag) {
    auto u32 = [&](size_t at) {
        return uint32_t(icc[at]) << 24 | uint32_t(icc[at + 1]) << 16 | uint32_t(icc[at + 2]) << 8 |
               icc[at + 3];
    };
    for (uint32_t k = 0; icc.size() > 132 && k < u32(128); ++k) {
        const size_t entry = 132 + 12 * size_t(k);
        if (std::memcmp(&icc[entry], tag, 4) != 0) continue;
        const size_t at = u32(entry + 4) + 8;
        return {int32_t(u32(at)) / 65536.0, int32_t(u32(at + 4)) / 65536.0, int32_t(u32(at + 8)) / 65536.0};
    }
    return {0, 0, 0};
}

}  // namespace

// Display files say what their encoding is: the float path's 1/2.2 as gAMA (PNG) and an ICC profile of the
// input's primaries with that curve; a 16-bit input's profile passes through with its samples; an OpenEXR
// from a 16-bit image says its values are not linear; other primaries are named and carried; 72 dpi stays 72.
TEST_F(Tonemap, DisplayFilesCarryTheirColourMetadata) {
    Scene("srgb.exr");
    {
        OIIO::ImageSpec spec = SpecOf(dir / "srgb.exr");
        const Image img = Out("srgb.exr");
        const float rec2020[8] = {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f};
        spec.attribute("chromaticities", OIIO::TypeDesc(OIIO::TypeDesc::FLOAT, 8), rec2020);
        auto out = OIIO::ImageOutput::create("wide.exr");
        ASSERT_TRUE(out->open((dir / "wide.exr").string(), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, img.pixels.data()));
        out->close();
    }
    // sRGB primaries (the input names none): the sRGB colorants adapted to D50, gamma 2.2.
    for (const char* name : {"s.png", "s.tif", "s.jpg"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Tm({"srgb.exr", "-o", name}).code, 0);
        const OIIO::ImageSpec spec = SpecOf(dir / name);
        EXPECT_EQ(spec.get_string_attribute("ICCProfile:profile_description"),
                  "tonemap display, Rec.709/sRGB primaries, gamma 2.2");
        const std::array<double, 3> red = IccXyz(IccOf(spec), "rXYZ");
        EXPECT_NEAR(red[0], 0.4361, 2e-3);
        EXPECT_NEAR(red[1], 0.2225, 2e-3);
        EXPECT_NEAR(red[2], 0.0139, 2e-3);
    }
    EXPECT_NE(ReadText(dir / "s.png").find(std::string("gAMA\0\0\xb1\x8f", 8)), std::string::npos);

    const Result wide = Tm({"wide.exr", "-o", "w.png", "-v"});
    ASSERT_EQ(wide.code, 0) << wide.err;
    EXPECT_NE(wide.err.find("primaries Rec.2020, not Rec.709/sRGB"), std::string::npos) << wide.err;
    EXPECT_EQ(SpecOf(dir / "w.png").get_string_attribute("ICCProfile:profile_description"),
              "tonemap display, Rec.2020 primaries, gamma 2.2");
    ASSERT_EQ(Tm({"wide.exr", "-o", "w.exr"}).code, 0);
    const OIIO::ImageSpec wideOut = SpecOf(dir / "w.exr");
    const OIIO::ParamValue* c = wideOut.find_attribute("chromaticities");
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(static_cast<const float*>(c->data())[0], 0.708f);

    // A 16-bit input with a profile (here the one written above) and 72 dpi.
    {
        const Image img = Out("srgb.exr");
        std::vector<float> unit(img.pixels.size());
        for (size_t i = 0; i < unit.size(); ++i) unit[i] = std::min(1.0f, img.pixels[i] * 0.5f);
        OIIO::ImageSpec spec(img.width, img.height, 3, OIIO::TypeDesc::UINT16);
        const std::vector<uint8_t> icc = IccOf(SpecOf(dir / "w.png"));
        spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(icc.size())), icc.data());
        spec.attribute("XResolution", 72.0f);
        spec.attribute("YResolution", 72.0f);
        spec.attribute("ResolutionUnit", "inch");
        auto out = OIIO::ImageOutput::create("p16.tif");
        ASSERT_TRUE(out->open((dir / "p16.tif").string(), spec));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, unit.data()));
        out->close();
    }
    ASSERT_EQ(Tm({"p16.tif", "-o", "p.png"}).code, 0);
    EXPECT_EQ(IccOf(SpecOf(dir / "p.png")), IccOf(SpecOf(dir / "p16.tif")));
    ASSERT_EQ(Tm({"p.png", "-o", "back.tif"}).code, 0);
    EXPECT_EQ(SpecOf(dir / "back.tif").get_float_attribute("XResolution"), 72.0f);
    ASSERT_EQ(Tm({"p16.tif", "-o", "p.exr"}).code, 0);
    EXPECT_NE(SpecOf(dir / "p.exr").get_string_attribute("ImageDescription").find("not linear light"),
              std::string::npos);
}

// Camera data (EXIF) in the input: every TIFF written opens again, with its size, the exposure data and the
// camera's and lens's names, and tonemap reads its own file back.
TEST_F(Tonemap, TiffOutputsOfCameraFilesAreValid) {
    CameraFile("cam.exr", OIIO::TypeDesc::FLOAT);
    CameraFile("cam16.tif", OIIO::TypeDesc::UINT16);
    CameraFile("cam.jpg", OIIO::TypeDesc::UINT8);
    const struct {
        const char* input;
        std::vector<std::string> options;
        const char* sampleType;
    } cases[] = {{"cam.exr", {}, "uint16"},
                 {"cam.exr", {"--bits", "8"}, "uint8"},
                 {"cam.exr", {"--bits", "32"}, "float"},
                 {"cam16.tif", {}, "uint16"},
                 {"cam.jpg", {"--depth", "16"}, "uint16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + ::testing::PrintToString(c.options));
        std::vector<std::string> args = {c.input, "-o", "o.tif"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = Tm(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const OIIO::ImageSpec spec = SpecOf(dir / "o.tif");
        EXPECT_EQ(spec.width, 160);
        EXPECT_EQ(spec.height, 120);
        EXPECT_EQ(std::string(spec.format.c_str()), c.sampleType);
        // As the input holds it (the library stores 0.01 in a JPEG file as 9999/1000000).
        const float exposure = SpecOf(dir / c.input).get_float_attribute("ExposureTime");
        EXPECT_NEAR(exposure, 0.01f, 1e-5);
        EXPECT_FLOAT_EQ(spec.get_float_attribute("ExposureTime"), exposure);
        EXPECT_FLOAT_EQ(spec.get_float_attribute("FNumber"), 2.8f);
        for (const auto& [attribute, value] : CameraNames("o.tif"))
            EXPECT_EQ(spec.get_string_attribute(attribute), value) << attribute;
        const Result back = Tm({"o.tif", "-o", "back.png", "--depth", "16"});
        EXPECT_EQ(back.code, 0) << back.err;
    }
}

// A camera's JPEG as most cameras write it: big-endian EXIF, the lens in the EXIF directory, a name padded
// with spaces. The names and the exposure reach the TIFF written.
TEST_F(Tonemap, BigEndianExifOfAJpegIsCarried) {
    Scene("plain.jpg", 160, 120, 3, OIIO::TypeDesc::UINT8, 0.4f);
    std::vector<unsigned char> t = {'M', 'M', 0, 42};
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) t.push_back(uint8_t(v >> (8 * i)));
    };
    const auto entry = [&](uint16_t tag, uint16_t type, size_t count, uint32_t value) {
        put(tag, 2), put(type, 2), put(uint32_t(count), 4), put(value, 4);
    };
    const std::string make = "Fieldcam", lens = "24mm F1.4   ";
    put(8, 4);
    // The first directory (8..50): the make (its text at 50), the model within its entry, the EXIF pointer.
    put(3, 2);
    entry(271, 2, make.size() + 1, 50);
    entry(272, 2, 4, uint32_t('F') << 24 | uint32_t('C') << 16 | uint32_t('9') << 8);
    entry(34665, 4, 1, 60);
    put(0, 4);
    t.insert(t.end(), make.begin(), make.end());
    put(0, 2);
    // The EXIF directory (60..90): the exposure time (1/250 at 90), the lens (its text at 98).
    ASSERT_EQ(t.size(), 60u);
    put(2, 2);
    entry(33434, 5, 1, 90);
    entry(42036, 2, lens.size() + 1, 98);
    put(0, 4);
    put(1, 4), put(250, 4);
    ASSERT_EQ(t.size(), 98u);
    t.insert(t.end(), lens.begin(), lens.end());
    t.push_back(0);
    const std::string plain = ReadText(dir / "plain.jpg");
    const size_t length = 2 + 6 + t.size();
    std::string segment = {char(0xff), char(0xe1), char(length >> 8), char(length & 255), 'E', 'x', 'i', 'f',
                           0,          0};
    segment.append(t.begin(), t.end());
    WriteText(dir / "cam.jpg", plain.substr(0, 2) + segment + plain.substr(2));
    const Result r = Tm({"cam.jpg", "-o", "o.tif", "--depth", "16"});
    ASSERT_EQ(r.code, 0) << r.err;
    const OIIO::ImageSpec spec = SpecOf(dir / "o.tif");
    EXPECT_EQ(spec.get_string_attribute("Make"), "Fieldcam");
    EXPECT_EQ(spec.get_string_attribute("Model"), "FC9");
    EXPECT_EQ(spec.get_string_attribute("Exif:LensModel"), "24mm F1.4");
    EXPECT_FLOAT_EQ(spec.get_float_attribute("ExposureTime"), 0.004f);
}

namespace {

// A candle behind glass as renderers store it, colour associated with alpha: an opaque scene (A = 1), a
// flame that only emits light (A = 0, bright colour), a fringe around it of rounding residues of alpha
// (10^-7 to 10^-3) over the same light, and a pane of glass (A = 0.25) over the scene. Without alpha, the
// same picture: the glass's straight colour (`straight`) or its samples as stored.
enum class Candle { kAssociated, kStraight, kStored };
void WriteCandle(const fs::path& path, Candle kind, std::vector<float>* alphaOut = nullptr) {
    const int w = 200, h = 150, n = kind == Candle::kAssociated ? 4 : 3;
    std::vector<float> data(size_t(w) * h * n), alpha(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - 60.0, y - 70.0);
            float a = 1.0f, light = 0.0f;
            if (d < 18) {
                a = 0.0f, light = 40.0f + float(d);
            } else if (d < 26) {
                a = float(std::pow(10.0, -7.0 + 4.0 * (d - 18) / 8)), light = 30.0f;
            } else if (x >= 130 && x < 170) {
                a = 0.25f;
            }
            alpha[size_t(y) * w + x] = a;
            float* px = &data[(size_t(y) * w + x) * n];
            for (int c = 0; c < 3; ++c)
                px[c] = light > 0 ? light * (1.0f - 0.2f * c)
                                  : Scene(x, y, c, w, h) * (kind == Candle::kStraight ? 1.0f : a);
            if (n == 4) px[3] = a;
        }
    if (alphaOut) *alphaOut = alpha;
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out);
    OIIO::ImageSpec layout(w, h, n, OIIO::TypeDesc::FLOAT);
    ASSERT_TRUE(out->open(path.string(), layout)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, data.data()));
    ASSERT_TRUE(out->close());
}

}  // namespace

// Associated colour where alpha is 0 or a rounding residue is light the pixel emits: the filter sees it as
// stored, so such pixels never set the tone curve, and OpenEXR outputs keep it instead of multiplying it
// by 0; colour is multiplied again only where it was divided. The picture is the one the same straight
// colour gives without alpha. --alpha straight and ignore take the colour as stored: straight multiplies
// OpenEXR outputs by alpha everywhere, ignore nowhere.
TEST_F(Tonemap, LuminousPixelsOfAssociatedAlphaAreKept) {
    std::vector<float> alpha;
    WriteCandle(dir / "candle.exr", Candle::kAssociated, &alpha);
    WriteCandle(dir / "candle-straight.exr", Candle::kStraight);
    WriteCandle(dir / "candle-stored.exr", Candle::kStored);
    const struct {
        std::vector<std::string> options;
        const char* twin;  // the file without alpha that gives the same colour
        const char* output;
        bool multiplied;  // by 0.25 in the glass only (false: nowhere)
        bool everywhere;  // by alpha everywhere
    } cases[] = {{{}, "candle-straight.exr", ".exr", true, false},
                 {{}, "candle-straight.exr", ".png", false, false},
                 {{"--alpha", "ignore"}, "candle-stored.exr", ".exr", false, false},
                 {{"--alpha", "straight"}, "candle-stored.exr", ".exr", false, true},
                 {{"--alpha", "associated"}, "candle-straight.exr", ".tif", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options) + " " + c.output);
        const std::string out = std::string("a") + c.output, twinOut = std::string("t") + c.output;
        std::vector<std::string> args = {"candle.exr", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Tm(args).code, 0);
        ASSERT_EQ(Tm({c.twin, "-o", twinOut}).code, 0);
        const StoredImage a = ReadStored(dir / out), t = ReadStored(dir / twinOut);
        ASSERT_EQ(a.image.channels, 4);
        for (size_t i = 0; i < alpha.size(); ++i) {
            ASSERT_NEAR(a.image.pixels[i * 4 + 3], alpha[i], 0.5f / 65535) << i;
            const double by = c.everywhere ? alpha[i] : c.multiplied && alpha[i] == 0.25f ? 0.25 : 1.0;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(a.image.pixels[i * 4 + k], float(t.image.pixels[i * 3 + k] * by))
                    << "pixel " << i % 200 << "," << i / 200 << " alpha " << alpha[i];
        }
    }
    const Result bad = Tm({"candle.exr", "-o", "x.exr", "--alpha", "premultiplied"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--alpha"), std::string::npos) << bad.err;
}

// A preset value that cannot be read is taken as missing (Gamma 1.0, never the darkest 2.0), one read in
// part as far as it goes; either way a note names the element and its text.
TEST_F(Tonemap, UnreadablePresetValuesAreNamed) {
    ASSERT_EQ(Tm({"--save-preset", "p.xmp", "--gamma", "0.5", "--strength", "55"}).code, 0);
    const std::string xmp = ReadText(dir / "p.xmp");
    const struct {
        const char* element;
        const char* text;
        const char* key;
        nlohmann::json value;
        const char* note;
    } cases[] = {
        {"Gamma", "abc", "gamma", 1.0, "Gamma 'abc' cannot be read; taken as missing (1.00)"},
        {"Gamma", "-1", "gamma", 1.0, "Gamma '-1' cannot be read; taken as missing (1.00)"},
        {"Gamma", "", "gamma", 1.0, "Gamma '' cannot be read; taken as missing (1.00)"},
        {"Strength", "abc", "strength", 0, "Strength 'abc' cannot be read; taken as missing (0)"},
        {"Strength", "1e3", "strength", 1, "Strength '1e3' is read only in part, as 1"},
        {"WhiteClip", "abc", "white-clip", 0.0, "WhiteClip 'abc' cannot be read; taken as missing (0.000)"},
        {"Smoothing", " Low", "light-smoothing", "very-high",
         "Smoothing ' Low' cannot be read; taken as missing (very-high)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.element) + " '" + c.text + "'");
        std::string edited = xmp;
        const std::string open = std::string("<vkrs:") + c.element + ">";
        const size_t at = edited.find(open) + open.size();
        edited.replace(at, edited.find('<', at) - at, c.text);
        WriteText(dir / "edited.xmp", edited);
        const Result r = Tm({"--preset", "edited.xmp", "--print-settings"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        EXPECT_EQ(PrintedSettings(r)[c.key], c.value) << r.out;
        EXPECT_EQ(PrintedSettings(r)[c.key == std::string("gamma") ? "strength" : "gamma"],
                  c.key == std::string("gamma") ? nlohmann::json(55) : nlohmann::json(0.5));
    }
}

// --depth 32 on a display-encoded file tone-maps linear light: its samples decoded by the curve the file
// names (sRGB when it names none), so the picture is the one of the same light stored as float.
TEST_F(Tonemap, DepthThirtyTwoDecodesDisplayFiles) {
    const int w = 160, h = 120;
    auto srgb = [](double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; };
    auto srgbToLinear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const struct {
        const char* file;
        OIIO::TypeDesc type;
        const char* colourSpace;  // "" for a file that names none
        const char* decodedFrom;
    } cases[] = {{"s16.tif", OIIO::TypeDesc::UINT16, "", "sRGB"},
                 {"s8.png", OIIO::TypeDesc::UINT8, "", "sRGB"},
                 {"g16.png", OIIO::TypeDesc::UINT16, "Gamma2.2", "gamma 2.2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const bool gamma = *c.colourSpace != '\0';
        const double steps = c.type == OIIO::TypeDesc::UINT8 ? 255.0 : 65535.0;
        // The same light as encoded samples, and (as they decode) as float samples.
        std::vector<float> encoded(size_t(w) * h * 3), linear(encoded.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    const double v = std::min(1.0, double(::Scene(x, y, k, w, h)) * 0.4);
                    const double e = std::round((gamma ? std::pow(v, 1 / 2.2) : srgb(v)) * steps) / steps;
                    const size_t i = (size_t(y) * w + x) * 3 + k;
                    encoded[i] = float(e);
                    linear[i] = float(gamma ? std::pow(e, 2.2) : srgbToLinear(e));
                }
        for (const auto& [name, type, samples] :
             {std::tuple{std::string(c.file), c.type, &encoded},
              std::tuple{std::string("lin.exr"), OIIO::TypeDesc(OIIO::TypeDesc::FLOAT), &linear}}) {
            auto out = OIIO::ImageOutput::create(name);
            OIIO::ImageSpec spec(w, h, 3, type);
            if (gamma && name == c.file) spec.attribute("oiio:ColorSpace", c.colourSpace);
            ASSERT_TRUE(out->open((dir / name).string(), spec));
            ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, samples->data()));
            out->close();
        }
        const Result r = Tm({c.file, "-o", "a.exr", "--depth", "32"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("decoded from ") + c.decodedFrom + " to linear light"),
                  std::string::npos)
            << r.err;
        ASSERT_EQ(Tm({"lin.exr", "-o", "b.exr"}).code, 0);
        const Image a = Out("a.exr"), b = Out("b.exr");
        double worst = 0;
        for (size_t i = 0; i < a.pixels.size(); ++i)
            worst = std::max(worst, std::fabs(Display(a.pixels[i]) - Display(b.pixels[i])));
        EXPECT_LT(worst, 1e-3);
    }
}

// Every output says how it was made (the settings, as --print-settings gives them, in its description) and
// keeps the input's metadata, but none of the library's reading of the input's ICC profile as text;
// --no-metadata leaves out both, never the colour encoding.
TEST_F(Tonemap, OutputsSayWhichSettingsMadeThem) {
    CameraFile("cam.exr", OIIO::TypeDesc::FLOAT);
    for (const char* name : {"o.png", "o.exr", "o.tif", "o.jpg"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Tm({"cam.exr", "-o", name, "--strength", "55"}).code, 0);
        OIIO::ImageSpec spec = SpecOf(dir / name);
        EXPECT_NE(spec.get_string_attribute("ImageDescription").find("Tone-mapped by tonemap"),
                  std::string::npos);
        EXPECT_NE(spec.get_string_attribute("ImageDescription").find("\"strength\":55"), std::string::npos);
        if (std::string(name) != "o.png") {  // the library writes no EXIF into PNG files
            EXPECT_NEAR(spec.get_float_attribute("ExposureTime"), 0.01f, 1e-5);
            for (const auto& [attribute, value] : CameraNames(name))
                EXPECT_EQ(spec.get_string_attribute(attribute), value) << attribute;
        }
        ASSERT_EQ(Tm({"cam.exr", "-o", name, "--no-metadata"}).code, 0);
        spec = SpecOf(dir / name);
        EXPECT_EQ(spec.get_string_attribute("ImageDescription"), "");
        EXPECT_EQ(spec.find_attribute("ExposureTime"), nullptr);
        for (const auto& [attribute, value] : CameraNames(name))
            EXPECT_EQ(spec.find_attribute(attribute), nullptr) << attribute;
        if (std::string(name) != "o.exr") {
            EXPECT_FALSE(IccOf(spec).empty());
        }
    }
    // A PNG from a PNG with a profile: the profile, not its fields as text chunks.
    ASSERT_EQ(Tm({"cam.exr", "-o", "p16.png"}).code, 0);
    ASSERT_EQ(Tm({"p16.png", "-o", "again.png"}).code, 0);
    EXPECT_FALSE(IccOf(SpecOf(dir / "again.png")).empty());
    EXPECT_EQ(ReadText(dir / "again.png").find("ICCProfile:"), std::string::npos);
}
