// tonemap as people run it: the real binary on small image files written here, its outputs read back.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Runs tonemap with `args` in `dir`; standard output and error go to files, standard input is empty.
Result RunTonemap(const fs::path& dir, const std::vector<std::string>& args, const std::function<void(pid_t)>& whileRunning = {}) {
    const fs::path out = dir / ".stdout", err = dir / ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        FILE* o = std::freopen(out.c_str(), "w", stdout);
        FILE* e = std::freopen(err.c_str(), "w", stderr);
        FILE* i = std::freopen("/dev/null", "r", stdin);
        if (!o || !e || !i) _exit(127);
        std::vector<char*> argv;
        std::string binary = TONEMAP_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    if (whileRunning) whileRunning(pid);
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// A scene of about five decades with colour and texture; `period` makes it continuous across the left and
// right edges, as a 360-degree panorama is.
float Scene(int x, int y, int c, int w, int h) {
    const double u = (x + 0.5) / w, v = (y + 0.5) / h;
    const double pi = 3.14159265358979;
    double value = 0.03 + 0.4 * v + 0.06 * (1.0 + std::sin(2 * pi * 7 * u + 9.0 * v + c));
    if (v > 0.6 && std::cos(2 * pi * u) > 0.3) value *= 0.01;              // shadows, wrapping around
    const double du = std::min(std::fabs(u - 0.02), 1.0 - std::fabs(u - 0.02)), dv = v - 0.3;
    if (du * du + dv * dv < 0.003) value *= 500.0;                          // a sun across the seam
    return static_cast<float>(value * (1.0 + 0.2 * c));
}

struct Image {
    int width = 0, height = 0, channels = 0;
    std::string format;  // the file's sample type
    std::vector<float> pixels;  // as float, OIIO's normalisation for integer files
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
    for (int y = h - 1; y >= 0; --y) out.write(reinterpret_cast<const char*>(&rgb[size_t(y) * w * 3]), w * 3 * 4);
}

void WriteScene(const fs::path& path, int w, int h, int channels, OIIO::TypeDesc type, float scale) {
    std::vector<float> data(size_t(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                float v = channels < 3 && c == 0 ? Scene(x, y, 1, w, h) : Scene(x, y, c, w, h);
                if (c == 3 || (channels == 2 && c == 1)) v = float((size_t(y) * w + x) % 65536) / 65535.0f;
                else v *= scale;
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

// Local contrast: mean absolute difference of neighbouring log luminances.
double LocalContrast(const Image& img) {
    double sum = 0;
    size_t n = 0;
    auto lum = [&](int x, int y) {
        return std::log(1e-4 + 0.2126 * img.At(x, y, 0) + 0.7152 * img.At(x, y, 1) + 0.0722 * img.At(x, y, 2));
    };
    for (int y = 0; y < img.height; ++y)
        for (int x = 1; x < img.width; ++x, ++n) sum += std::fabs(lum(x, y) - lum(x - 1, y));
    return sum / double(n);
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
        if (e.path().filename().string()[0] != '.' || e.path().filename().string().find("partial") != std::string::npos)
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

    fs::path dir;
};

// Every float format reaches the module as the same 32-bit document: the output equals that of an EXR
// holding exactly what the file holds.
TEST_F(Tonemap, FloatFormatsBecomeTheSameFloatDocument) {
    const struct {
        const char* file;
        OIIO::TypeDesc type;
    } cases[] = {{"half.exr", OIIO::TypeDesc::HALF}, {"float.exr", OIIO::TypeDesc::FLOAT},
                 {"scene.hdr", OIIO::TypeDesc::FLOAT}, {"scene.pfm", OIIO::TypeDesc::FLOAT},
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

// 16-bit files become 16-bit documents: 0..65535 is scaled to 0..32768 and back, so an untouched plane comes
// back within one step, through exactly the host's rounding.
TEST_F(Tonemap, SixteenBitFilesRoundTripTheScalingAndAlpha) {
    for (const char* file : {"in16.png", "in16.tif"}) {
        SCOPED_TRACE(file);
        Scene(file, 256, 256, 4, OIIO::TypeDesc::UINT16, 0.4f);
        const Image in = Out(file);
        const Result r = Tm({file, "-o", "out.png", "-v", "--record", "rec.json"});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("16-bit document with 4 planes"), std::string::npos) << r.err;
        const Image out = Out("out.png");
        ASSERT_EQ(out.channels, 4);
        EXPECT_EQ(out.format, "uint16");
        size_t exact = 0;
        for (size_t i = 3; i < in.raw16.size(); i += 4) {
            const uint32_t a = in.raw16[i];
            const uint32_t doc = (a * 32768u + 32767u) / 65535u;
            ASSERT_EQ(out.raw16[i], (doc * 65535u + 16384u) / 32768u) << "alpha " << a;
            exact += out.raw16[i] == a;
        }
        EXPECT_GT(exact, 0u);
        EXPECT_LT(exact, in.raw16.size() / 4);  // the scaling really happened
        // The filter changed the colours, and started from the 16-bit default strength.
        size_t changed = 0;
        for (size_t i = 0; i < in.raw16.size(); ++i) changed += i % 4 != 3 && out.raw16[i] != in.raw16[i];
        EXPECT_GT(changed, in.raw16.size() / 2);
        EXPECT_NE(ReadText(dir / "rec.json").find("\"strength\",\n      \"type\": \"integer\",\n      \"value\": 40"),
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
    const Image lin = Out("out/f.exr"), png = Out("out/f.png"), tif = Out("out/f.tif"), png8 = Out("out/f8.png");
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
TEST_F(Tonemap, OptionsChangeTheResultAsTheySay) {
    Scene("scene.exr", 200, 100);
    ASSERT_EQ(Tm({"scene.exr", "-o", "default.exr"}).code, 0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "weak.exr", "--strength", "10"}).code, 0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "strong.exr", "--strength", "100"}).code, 0);
    EXPECT_GT(LocalContrast(Out("strong.exr")), LocalContrast(Out("default.exr")));
    EXPECT_GT(LocalContrast(Out("default.exr")), LocalContrast(Out("weak.exr")));

    // Every other setting, moved from its default, changes the picture; the defaults given explicitly do not.
    const std::vector<std::vector<std::string>> moved = {
        {"--saturation", "90"},        {"--luminosity", "-6"},      {"--light-smoothing", "very-low"},
        {"--microcontrast", "8"},      {"--micro-smoothing", "20"}, {"--white-clip", "1.5"},
        {"--black-clip", "0.02"},      {"--gamma", "0.6"},          {"--temperature", "7"},
        {"--saturation-highlights", "-8"}, {"--saturation-shadows", "9"}, {"--highlights-smoothing", "80"},
        {"--shadows-smoothing", "80"}, {"--shadows-clipping", "60"}, {"--wrap360"}};
    const Image base = Out("default.exr");
    for (const auto& option : moved) {
        SCOPED_TRACE(option[0]);
        std::vector<std::string> args = {"scene.exr", "-o", "moved.exr"};
        args.insert(args.end(), option.begin(), option.end());
        const Result r = Tm(args);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_FALSE(SamePixels(Out("moved.exr"), base));
    }
    ASSERT_EQ(Tm({"scene.exr", "-o", "explicit.exr", "--strength", "70", "--saturation", "46", "--gamma", "1.0",
                  "--white-clip", "0.25", "--light-smoothing", "high", "--no-wrap360"})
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
        {{"--strength", "ten"}, "strength"},     {{"--bits", "12"}, "bits"},
        {{"--half", "-o", "x.png"}, "--half"},   {{"-o", "x.bmp"}, "unsupported output format"},
        {{}, "-o OUTPUT or --out-dir"},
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
        EXPECT_EQ(Files(dir), std::vector<std::string>{"scene.exr"});
    }
}

// Presets: the saved effective settings reproduce the run; the reader's errors are reported.
TEST_F(Tonemap, PresetsRoundTripAndReportTheirErrors) {
    Scene("scene.exr");
    // Gamma 0.5 and white clip 0.4 are values the settings file carries exactly (most gammas lose a step).
    const std::vector<std::string> settings = {"--strength", "33", "--gamma", "0.5", "--white-clip", "0.4",
                                               "--light-smoothing", "low", "--temperature", "-3", "--luminosity", "4"};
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
    WriteText(dir / "unknown.json",
              R"({"filter": "Tone Mapping", "descriptor": [{"key": "XXXX", "type": "integer", "value": 1}]})");
    WriteText(dir / "type.json",
              R"({"filter": "Tone Mapping", "descriptor": [{"key": "strength", "type": "float", "value": 1.5}]})");
    const struct {
        const char* file;
        const char* says;
    } cases[] = {{"bad.json", "not valid JSON"},
                 {"other.json", "not a Tone Mapping action"},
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
    ASSERT_EQ(Tm({"scene.exr", "-o", "set.exr", "--state", "st.json", "--strength", "15", "--temperature", "5"}).code, 0);
    ASSERT_EQ(Tm({"scene.exr", "-o", "again.exr", "--state", "st.json"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("set.exr"), Out("again.exr")));
    ASSERT_EQ(Tm({"scene.exr", "-o", "fresh.exr"}).code, 0);
    EXPECT_TRUE(SamePixels(Out("fresh.exr"), Out("default.exr")));
    EXPECT_FALSE(SamePixels(Out("set.exr"), Out("default.exr")));
    // --remember uses the per-user store; an option given now replaces only its own value.
    ASSERT_EQ(Tm({"scene.exr", "-o", "r1.exr", "--remember", "--strength", "15", "--temperature", "5"}).code, 0);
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
    const Result r = Tm({"a.exr", "broken.exr", "missing.exr", "c.exr", "--out-dir", "out", "--format", "png,exr"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("broken.exr"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("2 of 4 files tone-mapped; failed: broken.exr missing.exr"), std::string::npos) << r.out;
    EXPECT_EQ(Files(dir / "out"), (std::vector<std::string>{"a.exr", "a.png", "c.exr", "c.png"}));
}

// Every failure is one line naming the file and what to do, exit 1, and leaves no file behind.
TEST_F(Tonemap, ErrorsNameTheFileAndLeaveNothingBehind) {
    Scene("scene.exr");
    Scene("tiny.exr", 99, 300);
    Scene("eight.png", 160, 120, 3, OIIO::TypeDesc::UINT8, 0.4f);
    WriteText(dir / "corrupt.exr", std::string("\x76\x2f\x31\x01\x02\x00\x00\x00garbage", 16));
    WriteText(dir / "notes.txt", "hello");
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
        {{"scene.exr", "-o", "scene.exr"}, "would overwrite the input"},
        {{"scene.exr", "-o", "./scene.exr"}, "would overwrite the input"},
    };
    const std::vector<std::string> before = Files(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = Tm(c.args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(Files(dir), before);
    }
    // The module's own message for the 8-bit document, and the promotion that makes it work.
    const Result eight = Tm({"eight.png", "-o", "out.png"});
    EXPECT_NE(eight.err.find("Tone Mapping plug-in requires higher bit-depth"), std::string::npos) << eight.err;
    EXPECT_EQ(Tm({"eight.png", "-o", "out.png", "--depth", "16"}).code, 0);
    EXPECT_EQ(Out("out.png").channels, 3);
}

// Ctrl-C while filtering: the module reports cancellation, nothing is written, exit 130.
TEST_F(Tonemap, InterruptLeavesNoFile) {
    Scene("big.exr", 1600, 1200);
    const Result r = Tm({"big.exr", "-o", "out.png"}, [&](pid_t pid) {
        // Wait until the filtering has started, then interrupt.
        for (int i = 0; i < 2000; ++i) {
            if (ReadText(dir / ".stderr").find("filtering") != std::string::npos) break;
            usleep(5000);
        }
        kill(pid, SIGINT);
    });
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; nothing written"), std::string::npos) << r.err;
    EXPECT_EQ(Files(dir), std::vector<std::string>{"big.exr"});
}

// Progress: plain lines into a file or pipe, a redrawn bar on a terminal, nothing with --quiet.
TEST_F(Tonemap, ProgressFollowsTheOutput) {
    Scene("scene.exr");
    const Result plain = Tm({"scene.exr", "-o", "a.png"});
    EXPECT_NE(plain.err.find("scene.exr: filtering 30%"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_NE(plain.out.find("scene.exr -> a.png"), std::string::npos);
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
    const fs::path samples = std::getenv("TM_SAMPLES_DIR") ? std::getenv("TM_SAMPLES_DIR") : TONEMAP_SAMPLES_DIR;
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
    if (inputs.size() == 1) GTEST_SKIP() << "no sample photos in " << samples << " (scripts/fetch-samples.sh)";
#endif
}

// The filter's threads change no byte of the result: a sample photo (or a scene) and an odd size with the
// 360-degree margins give the same file for 1, 2, 3, 7 and one thread per core.
TEST_F(Tonemap, EveryThreadCountGivesTheSameFile) {
    const fs::path samples = std::getenv("TM_SAMPLES_DIR") ? std::getenv("TM_SAMPLES_DIR") : TONEMAP_SAMPLES_DIR;
    const fs::path photo = fs::exists(samples / "city.exr") ? samples / "city.exr" : Scene("photo.exr", 640, 480);
    const fs::path odd = Scene("odd.exr", 1023, 509);
    const std::string cores = std::to_string(std::max(2u, std::thread::hardware_concurrency()));
    for (const auto& [input, extra] : {std::pair{photo, std::string("--no-wrap360")}, {odd, "--wrap360"}}) {
        SCOPED_TRACE(input.string());
        std::string first;
        for (const std::string& threads : {std::string("1"), std::string("2"), std::string("3"), std::string("7"), cores}) {
            const std::string name = "t" + threads + ".exr";
            ASSERT_EQ(Tm({input.string(), extra, "--threads", threads, "-o", name}).code, 0) << threads;
            std::ifstream in(dir / name, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(bytes.empty());
            if (first.empty()) first = bytes;
            EXPECT_TRUE(bytes == first) << threads << " threads";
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
        ASSERT_EQ(Tm({input.string(), "--compression", level, "-o", std::string("l") + level + ".png"}).code, 0);
        EXPECT_TRUE(SamePixels(png, Out(std::string("l") + level + ".png"))) << level;
    }
    EXPECT_GT(fs::file_size(dir / "l0.png"), fs::file_size(dir / "l9.png"));
    for (const char* method : {"none", "zip", "PIZ", "rle"}) {
        ASSERT_EQ(Tm({input.string(), "--compression", method, "-o", std::string("m") + method + ".exr"}).code, 0);
        EXPECT_TRUE(SamePixels(exr, Out(std::string("m") + method + ".exr"))) << method;
    }
    ASSERT_EQ(Tm({input.string(), "--compression", "lzw", "-o", "t.tif"}).code, 0);
    const struct {
        const char* value;
        const char* output;
        const char* message;
    } bad[] = {{"10", "x.png", "zlib level from 0"},
               {"zip", "x.png", "zlib level from 0"},
               {"lzw", "x.exr", "none, rle, zips, zip or piz"},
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
