// tonemap never destroys a file or hangs: hostile command lines and files through the real binary. Each case
// makes its own small fixture and checks the exit status, the message and that every file it must not touch
// is byte for byte as it was (symlinks, devices and pipes included).
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/tonemap/tonemap_runner.h"

namespace fs = std::filesystem;
using tonemap_test::ReadText;
using tonemap_test::Result;
using tonemap_test::RunOptions;
using tonemap_test::WriteText;

namespace {

bool IsRoot() {
    return geteuid() == 0;
}

// A small scene with a few decades of range; `scale` 0 makes it flat.
void WriteScene(const fs::path& path, int w = 160, int h = 120, OIIO::TypeDesc type = OIIO::TypeDesc::FLOAT,
                float scale = 1.0f) {
    std::vector<float> rgb(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * w + x) * 3 + c] =
                    scale *
                    float(0.01 + 0.5 * std::pow(10.0, 2.0 * x / w) * (0.5 + 0.5 * std::sin(y * 0.2 + c)));
    if (path.extension() == ".pfm") {
        std::ofstream out(path, std::ios::binary);
        out << "PF\n" << w << " " << h << "\n-1.0" << std::endl;
        for (int y = h - 1; y >= 0; --y)
            out.write(reinterpret_cast<const char*>(&rgb[size_t(y) * w * 3]), w * 12);
        return;
    }
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << OIIO::geterror();
    OIIO::ImageSpec layout(w, h, 3, type);
    ASSERT_TRUE(out->open(path.string(), layout)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, rgb.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

// The first `share` of a file, as a copy cut off while downloading.
void Truncate(const fs::path& from, const fs::path& to, double share) {
    const std::string bytes = ReadText(from);
    WriteText(to, bytes.substr(0, size_t(bytes.size() * share)));
}

// A PNG whose header claims `w` x `h` pixels but whose data is that of a tiny picture.
void WritePngClaiming(const fs::path& path, uint32_t w, uint32_t h) {
    const fs::path small = path.parent_path() / ".small.png";
    WriteScene(small, 100, 100, OIIO::TypeDesc::UINT8, 0.001f);
    std::string bytes = ReadText(small);
    fs::remove(small);
    // Signature, then IHDR: length, "IHDR", width, height, ..., CRC over type and data.
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (24 - 8 * i));
    };
    put(16, w);
    put(20, h);
    put(29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17)));
    WriteText(path, bytes);
}

// A picture of two flat halves (dark above, bright below) written as `layout` says (its compression and
// other attributes), into the file's bytes.
std::string TwoHalves(const fs::path& dir, const std::string& extension, OIIO::ImageSpec layout) {
    const fs::path path = dir / (".halves" + extension);
    std::vector<float> rgb(size_t(layout.width) * layout.height * layout.nchannels);
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = i < rgb.size() / 2 ? 0.05f : (layout.format == OIIO::TypeDesc::UINT8 ? 0.8f : 4.0f);
    auto out = OIIO::ImageOutput::create(path.string());
    EXPECT_TRUE(out && out->open(path.string(), layout) &&
                out->write_image(OIIO::TypeDesc::FLOAT, rgb.data()))
        << (out ? out->geterror() : OIIO::geterror());
    if (out) out->close();
    const std::string bytes = ReadText(path);
    fs::remove(path);
    return bytes;
}
OIIO::ImageSpec Layout(int w, int h, OIIO::TypeDesc type, const char* compression) {
    OIIO::ImageSpec layout(w, h, 3, type);
    layout.attribute("compression", compression);
    return layout;
}

void PutLittle(std::string& bytes, size_t at, uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = char(v >> (8 * i));
}
// The OpenEXR file's data and display windows made `size` x `size`.
void ClaimExrSize(std::string& exr, int size) {
    for (const std::string window : {"dataWindow", "displayWindow"}) {
        const size_t at = exr.find(window + std::string("\0box2i\0", 7));
        ASSERT_NE(at, std::string::npos) << window;
        const size_t box = at + window.size() + 7 + 4;  // after the name, the type and the size
        PutLittle(exr, box + 8, uint32_t(size - 1), 4);
        PutLittle(exr, box + 12, uint32_t(size - 1), 4);
    }
}
// The JPEG frame header `sof` (baseline \xff\xc0, progressive \xff\xc2) made `size` x `size`.
void ClaimJpegSize(std::string& jpg, const char* sof, int size) {
    const size_t frame = jpg.find(sof, 0, 2);
    ASSERT_NE(frame, std::string::npos);
    for (const size_t at : {frame + 5, frame + 7}) {  // height, then width, big-endian
        jpg[at] = char(size >> 8);
        jpg[at + 1] = char(size & 0xff);
    }
}
// A little-endian TIFF's width, length and rows per strip made `size`.
void ClaimTiffSize(std::string& tif, uint32_t size) {
    ASSERT_EQ(tif.substr(0, 4), std::string("II*\0", 4));
    const uint32_t ifd =
        uint8_t(tif[4]) | uint8_t(tif[5]) << 8 | uint8_t(tif[6]) << 16 | uint32_t(uint8_t(tif[7])) << 24;
    const int entries = uint8_t(tif[ifd]) | uint8_t(tif[ifd + 1]) << 8;
    for (int e = 0; e < entries; ++e) {
        const size_t at = ifd + 2 + 12 * e;
        const int tag = uint8_t(tif[at]) | uint8_t(tif[at + 1]) << 8, type = uint8_t(tif[at + 2]);
        if (tag == 256 || tag == 257 || tag == 278) PutLittle(tif, at + 8, size, type == 3 ? 2 : 4);
    }
}

// Small files whose headers claim 16000 x 16000 pixels (1.5 GB of samples or more): a Radiance HDR of
// run-length rows, a deflate-compressed TIFF of one strip and a zip-compressed OpenEXR, each a few hundred
// bytes or less.
void WriteHeaderBombs(const fs::path& dir) {
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16000 +X 16000\n";
    hdr += std::string("\x02\x02\x3e\x80", 4);
    hdr += std::string(257 - hdr.size(), '\x10');
    WriteText(dir / "bomb.hdr", hdr);

    OIIO::ImageSpec strip = Layout(100, 100, OIIO::TypeDesc::UINT16, "zip");
    strip.attribute("tiff:RowsPerStrip", 100);
    std::string tif = TwoHalves(dir, ".tif", strip);
    ClaimTiffSize(tif, 16000);
    WriteText(dir / "bomb.tif", tif);

    const fs::path tiny = dir / ".small.exr";
    WriteScene(tiny, 8, 8, OIIO::TypeDesc::HALF);
    std::string exr = ReadText(tiny);
    fs::remove(tiny);
    ClaimExrSize(exr, 16000);
    WriteText(dir / "bomb.exr", exr);

    // A baseline JPEG of 16 x 16 whose frame header then claims 16000 x 16000.
    const fs::path little = dir / ".small.jpg";
    WriteScene(little, 16, 16, OIIO::TypeDesc::UINT8);
    std::string jpg = ReadText(little);
    fs::remove(little);
    ClaimJpegSize(jpg, "\xff\xc0", 16000);
    WriteText(dir / "bomb.jpg", jpg);
}

// Radiance HDR rows of old-style repeat codes: each row one pixel's value; a row starting with a repeat
// repeats the last pixel of the row before.
std::string OldRunLengths(int width, int height, int rowsOfData) {
    std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " +
                      std::to_string(width) + "\n";
    const auto repeat = [&](int count) {  // 8 bits a code, the lowest first
        for (; count > 0; count >>= 8) hdr += std::string("\x01\x01\x01", 3) + char(count & 0xff);
    };
    for (int y = 0; y < rowsOfData; ++y) {
        if (y == 0 || y == height / 2) {
            hdr += y == 0 ? std::string("\x66\x66\x66\x7c", 4) : std::string("\x80\x80\x80\x82", 4);
            repeat(width - 1);
        } else {
            repeat(width);
        }
    }
    return hdr;
}

// Files whose compression can pack long runs into a few bits, so that their size bounds nothing: small
// lying files claiming 10000 x 10000 pixels, each long enough for what its tables and codes must hold
// ("bomb-*"), and real pictures that pack as tightly ("plain-*", with the same pictures in formats without
// such codes, "same-*").
void WriteUnboundedFiles(const fs::path& dir) {
    const int big = 10000;
    // Old run lengths: a first row of one repeat, then zeros enough for a few rows of flat pixels.
    WriteText(dir / "bomb-old.hdr", OldRunLengths(big, big, 1) + std::string(4 * big + 20, '\0'));
    WriteText(dir / "short-old.hdr", OldRunLengths(big, big, 1));
    WriteText(dir / "plain-old.hdr", OldRunLengths(512, 512, 512));
    {
        // The same picture as flat pixels.
        std::string flat = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 512 +X 512\n";
        for (int y = 0; y < 512; ++y)
            for (int x = 0; x < 512; ++x) flat += y < 256 ? "\x66\x66\x66\x7c" : "\x80\x80\x80\x82";
        WriteText(dir / "same-old.hdr", flat);
    }

    // OpenEXR: an 8 x 8 file claiming more, its block table and padding long enough for the blocks claimed.
    for (const char* compression : {"piz", "dwaa", "dwab"}) {
        std::string exr = TwoHalves(dir, ".exr", Layout(8, 8, OIIO::TypeDesc::HALF, compression));
        ClaimExrSize(exr, big);
        WriteText(dir / ("bomb-" + std::string(compression) + ".exr"), exr + std::string(big * 8, '\0'));
    }
    const auto halves = [&](const char* compression) {
        return TwoHalves(dir, ".exr", Layout(1024, 1024, OIIO::TypeDesc::HALF, compression));
    };
    WriteText(dir / "plain-piz.exr", halves("piz"));
    WriteText(dir / "same-piz.exr", halves("zip"));
    WriteText(dir / "plain-dwab.exr", halves("dwab"));

    // Progressive JPEG: a 16 x 16 one claiming more; with comments long enough for a bit per block of
    // its first scan.
    OIIO::ImageSpec progressive = Layout(16, 16, OIIO::TypeDesc::UINT8, "jpeg");
    progressive.attribute("jpeg:progressive", 1);
    std::string jpg = TwoHalves(dir, ".jpg", progressive);
    ClaimJpegSize(jpg, "\xff\xc2", big);
    WriteText(dir / "small-progressive.jpg", jpg);
    std::string comments;
    for (int k = 0; k < 4; ++k) comments += std::string("\xff\xfe\xff\xff", 4) + std::string(65533, ' ');
    WriteText(dir / "bomb-progressive.jpg", jpg.substr(0, 2) + comments + jpg.substr(2));
    OIIO::ImageSpec plain = Layout(1024, 1024, OIIO::TypeDesc::UINT8, "jpeg");
    plain.attribute("jpeg:progressive", 1);
    WriteText(dir / "plain-progressive.jpg", TwoHalves(dir, ".jpg", plain));

    // JPEG inside TIFF: one strip of 100 x 100 where the header claims one of 10000 x 10000.
    OIIO::ImageSpec strip = Layout(100, 100, OIIO::TypeDesc::UINT8, "jpeg");
    strip.attribute("tiff:RowsPerStrip", 100);
    std::string tif = TwoHalves(dir, ".tif", strip);
    ClaimTiffSize(tif, big);
    WriteText(dir / "bomb-jpeg.tif", tif);
    // A strip whose JPEG is smaller than the strip, too loosely packed for the checking pass: libtiff only
    // warns, and would make up the rows the JPEG lacks.
    std::string small = TwoHalves(dir, ".tif", strip);
    ClaimTiffSize(small, 160);
    WriteText(dir / "small-strip-jpeg.tif", small);
    OIIO::ImageSpec strips = Layout(1024, 1024, OIIO::TypeDesc::UINT8, "jpeg");
    strips.attribute("tiff:RowsPerStrip", 512);
    WriteText(dir / "plain-jpeg.tif", TwoHalves(dir, ".tif", strips));
}

// Files cut after the part the library decodes first: a PNG without its last chunk, and a JPEG-compressed TIFF
// whose strip table says the strip goes on past the end of the file (as a camera file whose tags come first,
// cut while copying).
void WriteCutFiles(const fs::path& dir) {
    WriteScene(dir / ".whole.png", 160, 120, OIIO::TypeDesc::UINT16, 0.01f);
    const std::string png = ReadText(dir / ".whole.png");
    fs::remove(dir / ".whole.png");
    WriteText(dir / "no-end.png", png.substr(0, png.size() - 12));

    const fs::path whole = dir / ".whole.tif";
    {
        auto out = OIIO::ImageOutput::create(whole.string());
        OIIO::ImageSpec layout(160, 120, 3, OIIO::TypeDesc::UINT8);
        layout.attribute("compression", "jpeg");
        layout.attribute("tiff:RowsPerStrip", 120);
        std::vector<uint8_t> pixels(160 * 120 * 3);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
        ASSERT_TRUE(out && out->open(whole.string(), layout) &&
                    out->write_image(OIIO::TypeDesc::UINT8, pixels.data()));
        out->close();
    }
    std::string tif = ReadText(whole);
    fs::remove(whole);
    ASSERT_EQ(tif.substr(0, 4), std::string("II*\0", 4));
    const auto at = [&](size_t i) { return uint32_t(uint8_t(tif[i])); };
    const uint32_t ifd = at(4) | at(5) << 8 | at(6) << 16 | at(7) << 24;
    const int entries = int(at(ifd) | at(ifd + 1) << 8);
    for (int e = 0; e < entries; ++e) {
        const size_t entry = ifd + 2 + 12 * e;
        if ((at(entry) | at(entry + 1) << 8) != 279) continue;  // StripByteCounts, LONG values
        ASSERT_EQ(at(entry + 2), 4u);
        const uint32_t strips = at(entry + 4) | at(entry + 5) << 8;
        // The last strip's count: in the entry itself for one strip, else at the end of the list it points to.
        const size_t last = strips == 1 ? entry + 8
                                        : (at(entry + 8) | at(entry + 9) << 8 | at(entry + 10) << 16) + 4 * (strips - 1);
        const uint32_t count = (at(last) | at(last + 1) << 8 | at(last + 2) << 16) + uint32_t(tif.size());
        for (int b = 0; b < 4; ++b) tif[last + b] = char(count >> (8 * b));
    }
    WriteText(dir / "cut-strip.tif", tif);
}

// Everything in a folder tree as it stands: file type, mode and bytes (a link's target, a device's number).
using Snapshot = std::map<std::string, std::string>;
Snapshot Take(const fs::path& dir) {
    Snapshot s;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), dir).string();
        if (name == ".stdout" || name == ".stderr") continue;
        struct stat st {};
        lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(it->path()).string();
        else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            what += std::to_string(st.st_rdev);
        else if (S_ISREG(st.st_mode))
            what += ReadText(it->path());
        s[name] = what;
    }
    return s;
}

// The names whose entries differ between two snapshots.
std::vector<std::string> Changed(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> names;
    for (const auto& [name, what] : before)
        if (!after.count(name) || after.at(name) != what) names.push_back(name);
    for (const auto& [name, what] : after)
        if (!before.count(name)) names.push_back(name);
    return names;
}

struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* says;                       // a part of the message
    std::vector<std::string> changes = {};  // the only entries that may change or appear
};

class DataSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tonemap-safety-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("XDG_STATE_HOME", (dir / "state-home").c_str(), 1);  // never the user's own store
        // Sanitized builds: the image library's own leaks on its error paths (libpng's long jumps) are not
        // ours.
        setenv("LSAN_OPTIONS", "suppressions=" TM_SOURCE_DIR "/tests/tonemap/image_library.supp", 1);
    }
    void TearDown() override {
        if (mounted) umount2(mountPoint.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
    Result Tm(const std::vector<std::string>& args, const RunOptions& options = {}) {
        return tonemap_test::RunTonemap(dir, args, options);
    }

    fs::path dir, mountPoint;
    bool mounted = false;
};

// Runs each case on the fixture and checks status, message and that nothing else changed.
void RunCases(const fs::path& dir, const std::vector<Case>& cases,
              const std::function<Result(const std::vector<std::string>&)>& run) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before = Take(dir);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        std::vector<std::string> changed = Changed(before, Take(dir));
        std::vector<std::string> allowed = c.changes;
        std::sort(allowed.begin(), allowed.end());
        std::vector<std::string> unexpected;
        std::set_difference(changed.begin(), changed.end(), allowed.begin(), allowed.end(),
                            std::back_inserter(unexpected));
        EXPECT_TRUE(unexpected.empty()) << "changed: " << ::testing::PrintToString(unexpected) << "\n"
                                        << r.err;
        for (const std::string& made : c.changes) fs::remove(dir / made);
    }
}

// No output may replace an input, a settings file or another output; each such command is refused before
// anything is read or written.
TEST_F(DataSafety, CollisionsAreUsageErrorsBeforeAnyWork) {
    fs::create_directories(dir / "d");
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "o");
    WriteScene(dir / "d/x.hdr");
    WriteScene(dir / "d/x.exr");
    WriteScene(dir / "a/p.exr");
    WriteScene(dir / "b/p.exr");
    WriteScene(dir / "b/P.exr");
    WriteScene(dir / "in.exr");
    fs::create_symlink("in.exr", dir / "alias.exr");
    fs::create_hard_link(dir / "in.exr", dir / "hard.exr");
    ASSERT_EQ(Tm({"in.exr", "-o", "p.png", "--save-preset", "p.xmp", "-q"}).code, 0);
    const std::vector<Case> cases = {
        {"a batch output over another input",
         {"d/x.hdr", "d/x.exr", "--out-dir", "d", "--format", "exr"},
         2,
         "would overwrite the input 'd/x.exr'"},
        {"two inputs with one stem", {"a/p.exr", "b/p.exr", "--out-dir", "o"}, 2, "would be written twice"},
        {"one format twice", {"in.exr", "--out-dir", "o", "--format", "png,.png"}, 2, "written twice"},
        // A case-insensitive folder (FAT, exFAT, SMB, casefolded ext4) would hold one file for both names.
        {"two inputs whose stems differ in case",
         {"a/p.exr", "b/P.exr", "--out-dir", "o"},
         2,
         "'o/P.png' would be written twice"},
        {"formats differing in case",
         {"in.exr", "--out-dir", "o", "--format", "png,PNG"},
         2,
         "written twice"},
        {"--record differing in case from the output",
         {"in.exr", "-o", "x.png", "--record", "X.PNG"},
         2,
         "'X.PNG' would be written twice"},
        {"Cyrillic names differing in case",
         {"in.exr", "-o", "\u0424\u043e\u0442\u043e.png", "--save-preset", "\u0444\u043e\u0442\u043e.png"},
         2,
         "written twice"},
        {"an output differing in case from the input",
         {"in.exr", "-o", "IN.EXR"},
         2,
         "would overwrite the input"},
        {"-o on the input", {"in.exr", "-o", "in.exr"}, 2, "would overwrite the input"},
        {"-o on the input by another name",
         {"in.exr", "-o", "./d/../in.exr"},
         2,
         "would overwrite the input"},
        {"-o through a symlink to the input", {"in.exr", "-o", "alias.exr"}, 2, "would overwrite the input"},
        {"-o on a hard link of the input", {"in.exr", "-o", "hard.exr"}, 2, "would overwrite the input"},
        {"--record on the input",
         {"in.exr", "-o", "out.png", "--record", "in.exr"},
         2,
         "would overwrite the input"},
        {"--record on the output", {"in.exr", "-o", "out.png", "--record", "out.png"}, 2, "written twice"},
        {"--save-preset on the input",
         {"in.exr", "-o", "out.png", "--save-preset", "in.exr"},
         2,
         "would overwrite the input"},
        {"--save-preset updating the preset read (read whole first)",
         {"in.exr", "-o", "out.png", "--preset", "p.xmp", "--save-preset", "p.xmp"},
         0,
         "",
         {"out.png", "p.xmp"}},
        {"an image output on the preset read",
         {"in.exr", "-o", "out.png", "--preset", "p.xmp", "--record", "p.xmp"},
         2,
         "would overwrite the preset"},
        {"--state on the input",
         {"in.exr", "-o", "out.png", "--state", "in.exr"},
         2,
         "would overwrite the input"},
        {"--state on the output", {"in.exr", "-o", "out.png", "--state", "out.png"}, 2, "written twice"},
        {"-o on the preset read",
         {"in.exr", "-o", "p.png", "--preset", "p.png"},
         2,
         "would overwrite the preset"},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) { return Tm(a); });
}

// The atomic replace is for regular files: devices, pipes and sockets are refused before the filter runs;
// a symlink is followed and its target replaced; a replaced file keeps its mode.
TEST_F(DataSafety, OnlyRegularFilesAreReplaced) {
    WriteScene(dir / "in.exr");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    const bool root = IsRoot();
    if (root) {
        ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        ASSERT_EQ(mknod((dir / "null.png").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    } else {
        std::cout << "[ NOTE     ] not root: the device-node cases use FIFOs" << std::endl;
        ASSERT_EQ(mkfifo((dir / "null").c_str(), 0644), 0);
        ASSERT_EQ(mkfifo((dir / "null.png").c_str(), 0644), 0);
    }
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_directory(dir / "folder.png");
    const std::vector<Case> cases = {
        {"--state a device", {"in.exr", "-o", "out.png", "--state", "null"}, 1, "not a regular file"},
        {"-o a device", {"in.exr", "-o", "null.png"}, 1, "not a regular file"},
        {"--save-preset a pipe", {"in.exr", "-o", "out.png", "--save-preset", "fifo"}, 1, "a pipe (FIFO)"},
        {"--record a symlink to a pipe",
         {"in.exr", "-o", "out.png", "--record", "to-fifo"},
         1,
         "a pipe (FIFO)"},
        {"-o a folder", {"in.exr", "-o", "folder.png"}, 1, "a folder"},
        {"--save-preset alone to a pipe", {"--save-preset", "fifo"}, 1, "a pipe (FIFO)"},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) { return Tm(a); });
    if (root) {
        EXPECT_TRUE(fs::is_character_file(dir / "null"));
    }

    // A symlink stays a symlink; the file it leads to (missing or not) is replaced whole.
    WriteText(dir / "real.xmp", "old");
    fs::create_symlink("real.xmp", dir / "link.xmp");
    fs::create_symlink("later.json", dir / "dangling.json");
    ASSERT_EQ(Tm({"in.exr", "-o", "out.png", "--save-preset", "link.xmp", "--record", "dangling.json"}).code,
              0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.xmp"));
    EXPECT_NE(ReadText(dir / "real.xmp").find("Strength"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
    EXPECT_NE(ReadText(dir / "later.json").find("Tone Mapping"), std::string::npos);

    // The mode of a replaced file stays.
    for (const char* name : {"out.png", "real.xmp"}) chmod((dir / name).c_str(), 0600);
    ASSERT_EQ(Tm({"in.exr", "-o", "out.png", "--save-preset", "real.xmp"}).code, 0);
    for (const char* name : {"out.png", "real.xmp"}) {
        struct stat st {};
        stat((dir / name).c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

// Inputs that are not files are refused at once, never read for ever or waited on.
TEST_F(DataSafety, NonRegularInputsAreRefusedAtOnce) {
    ASSERT_EQ(mkfifo((dir / "fifo.exr").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.xmp").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0644), 0);
    fs::create_directory(dir / "folder.json");
    WriteScene(dir / "in.exr");
    std::vector<Case> cases = {
        {"a FIFO input",
         {"fifo.exr", "-o", "out.png"},
         1,
         "'fifo.exr': it is a pipe (FIFO), not an image file"},
        {"a FIFO preset", {"in.exr", "-o", "out.png", "--preset", "fifo.xmp"}, 1, "a pipe (FIFO)"},
        {"a FIFO action", {"in.exr", "-o", "out.png", "--action", "fifo.json"}, 1, "a pipe (FIFO)"},
        {"a folder as action", {"in.exr", "-o", "out.png", "--action", "folder.json"}, 1, "a folder"},
        {"a FIFO module", {"in.exr", "-o", "out.png", "--module", "fifo.json"}, 1, "a pipe (FIFO)"},
    };
    if (IsRoot()) {
        ASSERT_EQ(mknod((dir / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        cases.push_back(
            {"a device input", {"zero", "-o", "out.png"}, 1, "'zero': it is a device, not an image file"});
    } else {
        std::cout << "[ NOTE     ] not root: no device-node input case" << std::endl;
    }
    // A hang fails the test instead of blocking it: the run is killed after 20 s.
    auto run = [&](const std::vector<std::string>& a) {
        RunOptions o;
        o.whileRunning = [](pid_t pid) {
            for (int i = 0; i < 2000; ++i) {
                siginfo_t info{};
                if (waitid(P_PID, pid_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
                    return;
                usleep(10000);
            }
            kill(pid, SIGKILL);
        };
        return Tm(a, o);
    };
    RunCases(dir, cases, run);
}

// Damaged and hostile files are errors with a clear message, exit 1, and the batch goes on.
TEST_F(DataSafety, DamagedAndHostileFilesAreErrors) {
    WriteScene(dir / "s.exr");
    WriteScene(dir / "s.hdr");
    WriteScene(dir / "s.pfm");
    WriteScene(dir / "f.tif");
    WriteScene(dir / "i.tif", 160, 120, OIIO::TypeDesc::UINT16, 0.01f);
    WriteScene(dir / "i.png", 160, 120, OIIO::TypeDesc::UINT16, 0.01f);
    for (const char* name : {"s.exr", "s.hdr", "s.pfm", "f.tif", "i.tif", "i.png"})
        Truncate(dir / name, dir / ("cut-" + std::string(name)), 0.6);
    for (const char* name : {"s.exr", "s.hdr", "s.pfm", "f.tif", "i.tif", "i.png"}) fs::remove(dir / name);
    WriteText(dir / "garbage.exr", std::string(3000, 'x'));
    WriteText(dir / "header.pfm", "PF\n-3 2\n-1.0\n");
    WriteText(dir / "short.pfm", "PF\n400 200\n-1.0\n" + std::string(100, '\0'));
    WriteText(dir / "digits.ppm", "P6\n99999999999 2\n255\n" + std::string(100, '\0'));
    // Claims that would take gigabytes: refused from the header, before anything is allocated.
    WriteText(dir / "bomb.pfm", "PF\n12000 12000\n-1.0\n" + std::string(1000, '\0'));
    WritePngClaiming(dir / "bomb.png", 16000, 16000);
    WriteHeaderBombs(dir);
    WriteUnboundedFiles(dir);
    WriteCutFiles(dir);
    {
        // Two parts: the second is not read, and the run says so.
        const std::string multi = (dir / "two-parts.exr").string();
        auto out = OIIO::ImageOutput::create(multi);
        OIIO::ImageSpec parts[2] = {OIIO::ImageSpec(160, 120, 3, OIIO::TypeDesc::HALF),
                                    OIIO::ImageSpec(160, 120, 3, OIIO::TypeDesc::HALF)};
        parts[0].attribute("name", "first");
        parts[1].attribute("name", "second");
        std::vector<float> rgb(160 * 120 * 3);
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(1 + i % 97);
        ASSERT_TRUE(out && out->open(multi, 2, parts) && out->write_image(OIIO::TypeDesc::FLOAT, rgb.data()) &&
                    out->open(multi, parts[1], OIIO::ImageOutput::AppendSubimage) &&
                    out->write_image(OIIO::TypeDesc::FLOAT, rgb.data()))
            << out->geterror();
        out->close();
    }
    // Channels without colour: alpha alone, depth alone.
    for (const char* channel : {"A", "Z"}) {
        const std::string name = (dir / (std::string("only-") + channel + ".exr")).string();
        auto out = OIIO::ImageOutput::create(name);
        OIIO::ImageSpec layout(160, 120, 1, OIIO::TypeDesc::HALF);
        layout.channelnames = {channel};
        layout.alpha_channel = channel[0] == 'A' ? 0 : -1;
        const std::vector<float> samples(160 * 120, 0.5f);
        ASSERT_TRUE(out && out->open(name, layout) &&
                    out->write_image(OIIO::TypeDesc::FLOAT, samples.data()));
        out->close();
    }
    WriteScene(dir / "zero.exr", 160, 120, OIIO::TypeDesc::FLOAT, 0.0f);
    WriteScene(dir / "huge.pfm", 160, 120, OIIO::TypeDesc::FLOAT, 1e37f);
    WriteScene(dir / "scene.exr");
    fs::create_directory(dir / "out");
    const std::vector<Case> cases = {
        {"truncated OpenEXR", {"cut-s.exr", "-o", "out/o.png"}, 1, "'cut-s.exr'"},
        {"truncated Radiance HDR", {"cut-s.hdr", "-o", "out/o.png"}, 1, "damaged or truncated"},
        {"truncated PFM", {"cut-s.pfm", "-o", "out/o.png"}, 1, "truncated or damaged"},
        {"truncated float TIFF", {"cut-f.tif", "-o", "out/o.png"}, 1, "damaged or truncated"},
        {"truncated 16-bit TIFF", {"cut-i.tif", "-o", "out/o.png"}, 1, "damaged or truncated"},
        {"truncated PNG", {"cut-i.png", "-o", "out/o.png"}, 1, "damaged or truncated"},
        {"garbage named .exr", {"garbage.exr", "-o", "out/o.png"}, 1, "damaged"},
        {"a two-part OpenEXR",
         {"two-parts.exr", "-o", "out/o.png"},
         0,
         "'two-parts.exr' holds 2 images (parts or pages); only the first is tone-mapped",
         {"out/o.png"}},
        {"a PNG without its last chunk", {"no-end.png", "-o", "out/o.png"}, 1, "ends before its IEND chunk"},
        {"a JPEG-compressed TIFF cut in its strip",
         {"cut-strip.tif", "-o", "out/o.png", "--depth", "16"},
         1,
         "its pixel data runs past the end of the file"},
        {"a PFM with a negative size", {"header.pfm", "-o", "out/o.png"}, 1, "'header.pfm'"},
        {"a PPM of an 11-digit width", {"digits.ppm", "-o", "out/o.png"}, 1, "'digits.ppm'"},
        {"a PFM without its pixels", {"short.pfm", "-o", "out/o.png"}, 1, "truncated or damaged"},
        {"a PFM claiming 12000 x 12000", {"bomb.pfm", "-o", "out/o.png"}, 1, "claims 12000 x 12000 pixels"},
        {"a PNG claiming 16000 x 16000", {"bomb.png", "-o", "out/o.png"}, 1, "claims 16000 x 16000 pixels"},
        {"an HDR claiming 16000 x 16000", {"bomb.hdr", "-o", "out/o.png"}, 1, "claims 16000 x 16000 pixels"},
        {"a TIFF claiming 16000 x 16000", {"bomb.tif", "-o", "out/o.png"}, 1, "claims 16000 x 16000 pixels"},
        {"a JPEG claiming 16000 x 16000", {"bomb.jpg", "-o", "out/o.png"}, 1, "claims 16000 x 16000 pixels"},
        {"an OpenEXR claiming 16000 x 16000", {"bomb.exr", "-o", "out/o.png"}, 1, "damaged"},
        // Compressions without a bound from the file's size: decoded before the document is allocated.
        {"an HDR of old run lengths too short for its rows",
         {"short-old.hdr", "-o", "out/o.png"},
         1,
         "claims 10000 x 10000 pixels, which take at least 40000 bytes"},
        {"an HDR of old run lengths claiming 10000 x 10000",
         {"bomb-old.hdr", "-o", "out/o.png"},
         1,
         "row 3 of the 10000 its header claims is cut off or damaged"},
        {"a PIZ OpenEXR claiming 10000 x 10000",
         {"bomb-piz.exr", "-o", "out/o.png"},
         1,
         "claims 10000 x 10000 pixels, which its data does not hold"},
        {"a DWAA OpenEXR claiming 10000 x 10000",
         {"bomb-dwaa.exr", "-o", "out/o.png"},
         1,
         "claims 10000 x 10000 pixels, which its data does not hold"},
        {"a DWAB OpenEXR claiming 10000 x 10000",
         {"bomb-dwab.exr", "-o", "out/o.png"},
         1,
         "claims 10000 x 10000 pixels, which its data does not hold"},
        {"a progressive JPEG claiming 10000 x 10000",
         {"small-progressive.jpg", "-o", "out/o.png", "--depth", "32"},
         1,
         "claims 10000 x 10000 pixels, which take at least"},
        {"a progressive JPEG claiming 10000 x 10000, long enough for a bit per block",
         {"bomb-progressive.jpg", "-o", "out/o.png", "--depth", "32"},
         1,
         "claims 10000 x 10000 pixels, which its data does not hold"},
        {"a JPEG-compressed TIFF claiming 10000 x 10000",
         {"bomb-jpeg.tif", "-o", "out/o.png", "--depth", "32"},
         1,
         "strip 1 of 1: a JPEG block of 100 x"},
        {"a JPEG-compressed TIFF whose strip holds a smaller JPEG",
         {"small-strip-jpeg.tif", "-o", "out/o.png", "--depth", "16"},
         1,
         "Improper JPEG strip/tile size"},
        {"a size above the memory limit",
         {"scene.exr", "-o", "out/o.png", "--memory-limit", "0.2"},
         1,
         "more than --memory-limit"},
        {"an OpenEXR of alpha only",
         {"only-A.exr", "-o", "out/o.png"},
         1,
         "'only-A.exr': it has no colour channels"},
        {"an OpenEXR of depth only",
         {"only-Z.exr", "-o", "out/o.png"},
         1,
         "'only-Z.exr': it has no colour channels"},
        {"a flat image",
         {"zero.exr", "-o", "out/o.png"},
         1,
         "'zero.exr': the image has no range to tone-map"},
        {"samples all above 1e34",
         {"huge.pfm", "-o", "out/o.png"},
         1,
         "'huge.pfm': the image has no range to tone-map"},
        {"the batch goes on",
         {"cut-f.tif", "bomb.png", "scene.exr", "--out-dir", "out"},
         1,
         "'bomb.png'",
         {"out/scene.png"}},
    };
    // Refused before anything big is allocated: a 10000 x 10000 document alone takes 1.1 GiB (the count
    // starts from what this test held when it forked: some 90 MiB, 450 under the address sanitizer).
    RunCases(dir, cases, [&](const std::vector<std::string>& a) {
        const Result r = Tm(a);
        EXPECT_LT(r.peakKiB, 800 << 10) << "KiB at the most";
        return r;
    });
}

// Pictures whose compression packs them as tightly as the lying files above still read, as the same
// pictures stored without such codes.
TEST_F(DataSafety, TightlyPackedPicturesRead) {
    WriteUnboundedFiles(dir);
    // Those the reader checks before allocating: their samples' bytes, beyond 64 per byte of the file (256
    // for DWA).
    const uint64_t half = 1024 * 1024 * 3 * 2, bytes8 = 1024 * 1024 * 3;
    const struct {
        std::string plain, same;
        uint64_t checked, packing;
    } files[] = {
        {"plain-old.hdr", "same-old.hdr", 0, 0},
        {"plain-piz.exr", "same-piz.exr", half, 64},
        {"plain-dwab.exr", "", half, 256},
        {"plain-progressive.jpg", "", bytes8, 64},
        {"plain-jpeg.tif", "", bytes8, 64},
    };
    for (const auto& [plain, same, checked, packing] : files) {
        SCOPED_TRACE(plain);
        if (checked > 0) {
            EXPECT_GT(checked, fs::file_size(dir / plain) * packing) << "packs too loosely";
        }
        // PFM outputs: the pixels alone, without the dates the writers of the inputs put in.
        const Result r = Tm({plain, "-o", "plain.pfm", "--depth", "16"});
        EXPECT_EQ(r.code, 0) << r.err;
        if (same.empty() || r.code != 0) continue;
        ASSERT_EQ(Tm({same, "-o", "same.pfm", "--depth", "16"}).code, 0);
        EXPECT_TRUE(ReadText(dir / "plain.pfm") == ReadText(dir / "same.pfm"));
    }
}

// Empty and absurd option values are usage errors with a range a person can read.
TEST_F(DataSafety, AbsurdOptionValuesAreUsageErrors) {
    WriteScene(dir / "in.exr");
    const std::vector<Case> cases = {
        {"an empty strength", {"in.exr", "-o", "o.png", "--strength", ""}, 2, "--strength: an empty value"},
        {"an empty gamma", {"in.exr", "-o", "o.png", "--gamma", ""}, 2, "an empty value"},
        {"an empty preset", {"in.exr", "-o", "o.png", "--preset", ""}, 2, "--preset: an empty value"},
        {"an empty output", {"in.exr", "-o", ""}, 2, "an empty value"},
        {"a huge memory limit", {"in.exr", "-o", "o.png", "--memory-limit", "1e300"}, 2, "at most 1048576"},
        {"no memory at all", {"in.exr", "-o", "o.png", "--memory-limit", "0"}, 2, "above 0"},
        {"a negative memory limit", {"in.exr", "-o", "o.png", "--memory-limit", "-1"}, 2, "above 0"},
        {"not a number as memory",
         {"in.exr", "-o", "o.png", "--memory-limit", "nan"},
         2,
         "not a memory size"},
        {"--out-dir a file", {"in.exr", "--out-dir", "in.exr"}, 1, "'in.exr' is not a folder"},
        {"--list a missing module", {"--list", "missing.so"}, 1, "'missing.so': no such file"},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) {
        const Result r = Tm(a);
        EXPECT_LT(r.err.size(), 400u) << r.err;  // no 309-digit ranges
        return r;
    });
}

// An output folder that is missing is found before the filter runs, and nothing is read.
TEST_F(DataSafety, OutputPlacesAreCheckedFirst) {
    // A damaged input: had it been read, its error would show.
    WriteText(dir / "in.exr", "not an image");
    const Result r = Tm({"in.exr", "-o", "nowhere/o.png"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("the folder 'nowhere' does not exist"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot read"), std::string::npos) << r.err;
}

// A write that fails (a full disk) reports it with exit 1 and leaves the old file as it was, and no
// temporary file behind.
TEST_F(DataSafety, AFullDiskLeavesTheOldFile) {
    WriteScene(dir / "in.exr", 400, 300);
    RunOptions options;
    fs::path out = dir / "out.png";
    if (IsRoot()) {
        // A small file system of its own, filled up to a few kilobytes.
        mountPoint = dir / "small";
        fs::create_directory(mountPoint);
        ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
        mounted = true;
        out = mountPoint / "out.png";
        for (const char* extension : {".png", ".exr", ".pfm", ".tif"})
            WriteText(fs::path(out).replace_extension(extension), "the old picture");
        std::ofstream filler(mountPoint / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
        std::cout << "[ NOTE     ] full disk: a 256 KiB tmpfs, filled" << std::endl;
    } else {
        // Not root: the file size limit makes the same write fail.
        for (const char* extension : {".png", ".exr", ".pfm", ".tif"})
            WriteText(fs::path(out).replace_extension(extension), "the old picture");
        options.inChild = [] {
            rlimit limit{20000, 20000};
            setrlimit(RLIMIT_FSIZE, &limit);
        };
        std::cout << "[ NOTE     ] full disk: RLIMIT_FSIZE of 20000 bytes (not root, no tmpfs)" << std::endl;
    }
    const fs::path folder = out.parent_path();
    for (const char* extension : {".png", ".exr", ".pfm", ".tif"}) {
        SCOPED_TRACE(extension);
        fs::path target = out;
        target.replace_extension(extension);
        const Snapshot start = Take(folder);
        const Result r = Tm({"in.exr", "-o", target.string()}, options);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find(IsRoot() ? "the disk is full" : "file size limit"), std::string::npos) << r.err;
        EXPECT_EQ(ReadText(target), "the old picture");
        EXPECT_TRUE(Changed(start, Take(folder)).empty())
            << ::testing::PrintToString(Changed(start, Take(folder)));
    }
}

// A temporary file of a run killed while writing is removed by the next write in that folder. Kept: those of
// running processes, those of another machine or container (another tag: its process ids are not ours to
// ask about), and files of users named like the old pattern. Output names up to the system's limit fit
// beside their temporary name.
TEST_F(DataSafety, StaleTemporaryFilesGoAndLongNamesFit) {
    WriteScene(dir / "big.exr", 1600, 1200);
    WriteScene(dir / "in.exr");
    // The temporary file of a run killed while it writes.
    std::string stale;
    RunOptions killed;
    killed.whileRunning = [&](pid_t pid) {
        for (int i = 0; i < 10000 && stale.empty(); ++i) {
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().extension() == ".partial") stale = e.path().filename().string();
            usleep(1000);
        }
        kill(pid, SIGKILL);
    };
    Tm({"big.exr", "-o", "out.png"}, killed);
    ASSERT_TRUE(fs::exists(dir / stale)) << "no temporary file seen";
    // ".tonemap-TAG-PID-N.partial": this system's tag with other owners.
    const std::string tag = stale.substr(9, 8);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::vector<std::string> kept = {
        ".tonemap-" + tag + "-" + std::to_string(getpid()) + "-7.partial",  // a running process
        ".tonemap-0badf00d-" + std::to_string(dead) + "-0.partial",         // another machine or container
        ".tonemap-" + std::to_string(dead) + "-0.partial",  // the old patterns: a user's files
        ".out.png.tonemap-" + std::to_string(dead) + ".partial"};
    for (const std::string& name : kept) WriteText(dir / name, "kept");
    ASSERT_EQ(Tm({"in.exr", "-o", "small.png"}).code, 0);
    EXPECT_FALSE(fs::exists(dir / stale)) << stale;
    for (const std::string& name : kept) EXPECT_EQ(ReadText(dir / name), "kept") << name;

    const std::string longName = std::string(251, 'n') + ".png";  // 255 bytes
    const Result r = Tm({"in.exr", "-o", longName});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / longName));
}

// Settings files on a full disk say why, exit 1: the state file too, which no longer fails silently.
TEST_F(DataSafety, SettingsFilesOnAFullDiskSayWhy) {
    if (!IsRoot()) GTEST_SKIP() << "not root: no small file system of its own to fill";
    WriteScene(dir / "in.exr");
    mountPoint = dir / "small";
    fs::create_directory(mountPoint);
    ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    mounted = true;
    {
        std::ofstream filler(mountPoint / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    const std::vector<Case> cases = {
        {"--record",
         {"in.exr", "-o", "o.png", "--record", "small/r.json"},
         1,
         "'small/r.json': the disk is full"},
        {"--state",
         {"in.exr", "-o", "o.png", "--state", "small/st.json"},
         1,
         "'small/st.json': the disk is full"},
        {"--save-preset", {"--save-preset", "small/p.xmp"}, 1, "'small/p.xmp': the disk is full"},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) {
        const Result r = Tm(a);
        fs::remove(dir / "o.png");
        fs::remove(mountPoint / "st.json.lock");
        return r;
    });
}

// Messages that say what is wrong before any work: an input the user may not read (run as "nobody" when
// root), and an output name longer than the file system takes.
TEST_F(DataSafety, UnreadableInputsAndLongNamesAreSaidFirst) {
    WriteScene(dir / "in.exr");
    WriteScene(dir / "secret.exr");
    chmod((dir / "secret.exr").c_str(), 0);
    fs::create_directory(dir / "out");
    chmod((dir / "out").c_str(), 0777);
    RunOptions asUser;
    if (IsRoot())
        asUser.inChild = [] {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        };
    const Result denied = Tm({"secret.exr", "-o", "out/s.png"}, asUser);
    EXPECT_EQ(denied.code, 1) << denied.err;
    EXPECT_NE(denied.err.find("cannot read 'secret.exr': permission denied; check its permissions"),
              std::string::npos)
        << denied.err;
    const std::string longName = std::string(252, 'n') + ".png";  // 256 bytes
    const Result tooLong = Tm({"in.exr", "-o", longName});
    EXPECT_EQ(tooLong.code, 1) << tooLong.err;
    EXPECT_NE(tooLong.err.find("its name is 256 bytes long"), std::string::npos) << tooLong.err;
    EXPECT_EQ(tooLong.err.find("filtering"), std::string::npos) << tooLong.err;
}

// SIGHUP and SIGTERM end a run like Ctrl-C: exit 130, nothing written; a closed standard output does not
// kill a batch.
TEST_F(DataSafety, SignalsEndTheRunCleanly) {
    WriteScene(dir / "big.exr", 1600, 1200);
    for (int signal : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(signal);
        RunOptions o;
        o.whileRunning = [&](pid_t pid) {
            for (int i = 0; i < 2000; ++i) {
                if (ReadText(dir / ".stderr").find("filtering") != std::string::npos) break;
                usleep(5000);
            }
            kill(pid, signal);
        };
        const Result r = Tm({"big.exr", "-o", "out.png"}, o);
        EXPECT_EQ(r.code, 130) << r.err;
        EXPECT_NE(r.err.find("interrupted; nothing written"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out.png"));
    }
    WriteScene(dir / "a.exr");
    WriteScene(dir / "b.exr");
    fs::create_directory(dir / "out");
    RunOptions closed;
    closed.closedStdout = true;
    const Result r = Tm({"a.exr", "b.exr", "--out-dir", "out"}, closed);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "out/a.png"));
    EXPECT_TRUE(fs::exists(dir / "out/b.png"));
}

// A standard descriptor closed at start (`2>&-`) never becomes an output file, where the progress lines would
// land over the picture: every output is the same as that of an ordinary run.
TEST_F(DataSafety, ClosedStandardDescriptorsNeverReachAnOutput) {
    WriteScene(dir / "in.exr");
    const std::vector<std::string> formats = {"png", "exr", "hdr"};
    std::map<std::string, std::string> expected;
    for (const std::string& f : formats) {
        ASSERT_EQ(Tm({"in.exr", "-o", "plain." + f}).code, 0);
        expected[f] = ReadText(dir / ("plain." + f));
    }
    for (int fd : {0, 1, 2}) {
        for (const std::string& f : formats) {
            SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed, " + f);
            RunOptions o;
            o.inChild = [fd] { close(fd); };
            const fs::path out = dir / ("closed." + f);
            EXPECT_EQ(Tm({"in.exr", "-o", out.filename().string(), "--state", "state.json"}, o).code, 0);
            EXPECT_TRUE(ReadText(out) == expected[f]) << "the output differs from an ordinary run's";
            fs::remove(out);
        }
    }
}

// Eight runs sharing one state file at once all succeed and leave it whole, holding the settings of one of
// them (that no update of another key is lost is shown with eight processes in the registry's own tests).
TEST_F(DataSafety, ConcurrentRunsKeepTheStateFileWhole) {
    WriteScene(dir / "in.exr");
    std::vector<std::thread> runs;
    std::vector<Result> results(8);
    for (int i = 0; i < 8; ++i)
        runs.emplace_back([&, i] {
            const fs::path own = dir / ("run" + std::to_string(i));
            fs::create_directory(own);
            results[i] =
                tonemap_test::RunTonemap(own, {"../in.exr", "-o", "out.png", "--state", "../state.json",
                                               "--strength", std::to_string(10 + i)});
        });
    for (std::thread& t : runs) t.join();
    for (const Result& r : results) EXPECT_EQ(r.code, 0) << r.err;
    const nlohmann::json state = nlohmann::json::parse(ReadText(dir / "state.json"));
    ASSERT_EQ(state["entries"].size(), 1u);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
}

// The outputs of one input are replaced together or not at all: when a later one fails (the file size limit
// stops the 19 MB EXR after the 8 MB PNG) or Ctrl-C comes while a later one is written, the earlier ones are
// not replaced either.
TEST_F(DataSafety, AJobsOutputsAreReplacedTogether) {
    WriteScene(dir / "in.exr", 1600, 1200);
    fs::create_directory(dir / "out");
    const std::vector<std::string> names = {"out/in.png", "out/in.exr", "out/in.pfm"};
    RunOptions limited;
    limited.inChild = [] {
        rlimit limit{12 << 20, 12 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    RunOptions interrupted;
    interrupted.whileRunning = [&](pid_t pid) {
        // Once the first output is written: its finished temporary file waits beside the second one's.
        auto partials = [&] {
            int n = 0;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir / "out", ec))
                n += e.path().filename().string().find(".partial") != std::string::npos ? 1 : 0;
            return n;
        };
        for (int i = 0; i < 4000 && partials() < 2; ++i) usleep(2000);
        kill(pid, SIGINT);
    };
    const struct {
        const char* what;
        RunOptions options;
        int code;
        const char* says;
    } cases[] = {
        {"the last output fails", limited, 1, "file size limit"},
        {"Ctrl-C after the first output", interrupted, 130, "interrupted; nothing written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& n : names) WriteText(dir / n, "the old picture");
        const Snapshot before = Take(dir);
        const Result r = Tm({"in.exr", "--out-dir", "out", "--format", "png,exr,pfm"}, c.options);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(Changed(before, Take(dir)).empty())
            << ::testing::PrintToString(Changed(before, Take(dir)));
    }
    // Without a fault all three are replaced.
    EXPECT_EQ(Tm({"in.exr", "--out-dir", "out", "--format", "png,exr,pfm"}).code, 0);
    for (const std::string& n : names) EXPECT_NE(ReadText(dir / n), "the old picture") << n;
}

// Under an address-space limit (ulimit -v, job schedulers) of 1 GiB a run gives the same bytes as without;
// under smaller ones it ends either way, never waiting for ever for threads the system will not start.
TEST_F(DataSafety, AnAddressSpaceLimitIsNoHang) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: no limit of a few GiB holds it";
#endif
    WriteScene(dir / "in.exr", 1024, 512);
    ASSERT_EQ(Tm({"in.exr", "-o", "free.png"}).code, 0);
    const auto limited = [](uint64_t mib) {
        RunOptions o;
        o.inChild = [mib] {
            rlimit limit{mib << 20, mib << 20};
            setrlimit(RLIMIT_AS, &limit);
        };
        o.whileRunning = [](pid_t pid) {
            for (int i = 0; i < 6000; ++i) {
                siginfo_t info{};
                if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) return;
                usleep(10000);
            }
            kill(pid, SIGKILL);
        };
        return o;
    };
    const Result fits = Tm({"in.exr", "-o", "limited.png"}, limited(1024));
    EXPECT_EQ(fits.code, 0) << fits.err;
    EXPECT_TRUE(ReadText(dir / "limited.png") == ReadText(dir / "free.png"));
    // Tighter limits: the picture, or a clear shortage of memory; never a hang or an abort.
    for (const uint64_t mib : {600, 400}) {
        const Result tight = Tm({"in.exr", "-o", "tight.png"}, limited(mib));
        EXPECT_TRUE(tight.code == 0 ||
                    (tight.code == 1 && tight.err.find("not enough memory") != std::string::npos))
            << mib << " MiB: " << tight.code << " " << tight.err;
    }
}

// The settings a run with --state and no input reports: those the next image would get.
nlohmann::json RememberedSettings(const fs::path& dir, const std::string& state) {
    const Result r = tonemap_test::RunTonemap(dir, {"--state", state, "--print-settings", "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    const nlohmann::json printed = nlohmann::json::parse(r.out, nullptr, false);
    return printed.is_discarded() ? nlohmann::json() : printed["settings"];
}

// Sixteen runs sharing one state file at once, each changing a different setting: every change is kept,
// and a run without an input shows them.
TEST_F(DataSafety, ConcurrentRunsEachKeepTheirOwnChange) {
    WriteScene(dir / "in.exr");
    const std::vector<std::pair<std::string, nlohmann::json>> changes = {{"strength", 11},
                                                                         {"saturation", 12},
                                                                         {"luminosity", 3},
                                                                         {"light-smoothing", "low"},
                                                                         {"microcontrast", 4},
                                                                         {"micro-smoothing", 5},
                                                                         {"white-clip", 1.5},
                                                                         {"black-clip", 0.5},
                                                                         {"gamma", 2.0},
                                                                         {"temperature", 6},
                                                                         {"saturation-highlights", 7},
                                                                         {"saturation-shadows", -7},
                                                                         {"highlights-smoothing", 20},
                                                                         {"shadows-smoothing", 30},
                                                                         {"shadows-clipping", 40},
                                                                         {"wrap360", true}};
    std::vector<std::thread> runs;
    std::vector<Result> results(changes.size());
    for (size_t i = 0; i < changes.size(); ++i)
        runs.emplace_back([&, i] {
            const fs::path own = dir / ("run" + std::to_string(i));
            fs::create_directory(own);
            const auto& [name, value] = changes[i];
            std::vector<std::string> args = {"../in.exr",     "-o",       "out.png", "--state",
                                             "../state.json", "--" + name};
            if (!value.is_boolean())
                args.push_back(value.is_string() ? value.get<std::string>() : value.dump());
            results[i] = tonemap_test::RunTonemap(own, args);
        });
    for (std::thread& t : runs) t.join();
    for (const Result& r : results) EXPECT_EQ(r.code, 0) << r.err;
    const nlohmann::json kept = RememberedSettings(dir, "state.json");
    for (const auto& [name, value] : changes) {
        if (value.is_number_float())
            EXPECT_NEAR(kept[name].get<double>(), value.get<double>(), 1e-9) << name;
        else
            EXPECT_EQ(kept[name], value) << name;
    }
    // A preset saved without an input holds them too.
    ASSERT_EQ(Tm({"--state", "state.json", "--save-preset", "p.xmp", "-q"}).code, 0);
    const Result preset = Tm({"--preset", "p.xmp", "--print-settings", "-q"});
    EXPECT_NE(preset.out.find("\"strength\":11,\"saturation\":12,"), std::string::npos) << preset.out;
}

// Only a run whose every output was written updates the state file: a batch with a failed file, an
// interrupted run and a run whose state file is locked past the timeout leave it as it was.
TEST_F(DataSafety, OnlyASuccessfulRunUpdatesTheState) {
    WriteScene(dir / "in.exr");
    WriteScene(dir / "big.exr", 1600, 1200);
    WriteText(dir / "broken.exr", "not an image");
    fs::create_directory(dir / "out");
    ASSERT_EQ(Tm({"in.exr", "-o", "first.png", "--state", "st.json", "--strength", "15"}).code, 0);
    const std::string before = ReadText(dir / "st.json");
    RunOptions interrupt;
    interrupt.whileRunning = [&](pid_t pid) {
        for (int i = 0; i < 2000 && ReadText(dir / ".stderr").find("filtering") == std::string::npos; ++i)
            usleep(5000);
        kill(pid, SIGINT);
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        RunOptions options;
        int code;
    } cases[] = {
        {"a batch with a failed file",
         {"in.exr", "broken.exr", "--out-dir", "out", "--state", "st.json", "--strength", "20"},
         {},
         1},
        {"interrupted",
         {"big.exr", "-o", "big.png", "--state", "st.json", "--strength", "30"},
         interrupt,
         130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Tm(c.args, c.options);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(ReadText(dir / "st.json"), before);
    }
    EXPECT_EQ(RememberedSettings(dir, "st.json")["strength"], 15);
}

// A held state lock is waited for with a message naming its holder; Ctrl-C ends the wait, a timeout gives
// up with exit 1, and a lock released in time lets the run save.
TEST_F(DataSafety, AHeldStateLockIsWaitedForVisibly) {
    WriteScene(dir / "in.exr");
    const int lock = open((dir / "st.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    const std::string holder = "pid " + std::to_string(getpid()) + " on a stopped run\n";
    ASSERT_EQ(write(lock, holder.data(), holder.size()), ssize_t(holder.size()));
    const auto whenWaiting = [&](const std::function<void(pid_t)>& then) {
        return [&, then](pid_t pid) {
            for (int i = 0; i < 4000 && ReadText(dir / ".stderr").find("waiting for") == std::string::npos;
                 ++i)
                usleep(5000);
            then(pid);
            // A run that waits for ever fails the test instead of blocking it.
            for (int i = 0; i < 2000; ++i) {
                siginfo_t info{};
                if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) return;
                usleep(10000);
            }
            kill(pid, SIGKILL);
        };
    };
    const struct {
        const char* what;
        std::function<void(pid_t)> then;
        int code;
        const char* says;
    } cases[] = {
        {"Ctrl-C", [](pid_t pid) { kill(pid, SIGINT); }, 130, "interrupted while waiting for"},
        {"a timeout", [](pid_t) {}, 1, "gave up waiting for"},
        {"released", [&](pid_t) { flock(lock, LOCK_UN); }, 0, "to save the remembered settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions o;
        o.inChild = [] { setenv("TONEMAP_LOCK_TIMEOUT", "2", 1); };
        o.whileRunning = whenWaiting(c.then);
        const Result r = Tm({"in.exr", "-o", "out.png", "--state", "st.json", "--strength", "15"}, o);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find("waiting for 'st.json.lock' held by pid " + std::to_string(getpid())),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(dir / "st.json"), c.code == 0);
    }
    close(lock);
}

// --state on a file that is not a state file is refused, whatever it is; a damaged state file is an error
// and stays as it is (no copy, no new file); an empty file is nothing to lose.
TEST_F(DataSafety, OnlyStateFilesAreUsedAsState) {
    WriteScene(dir / "in.exr");
    WriteScene(dir / "photo.png", 160, 120, OIIO::TypeDesc::UINT16);
    WriteText(dir / "notes.txt", "my notes\n");
    WriteText(dir / "other.json", "{\"format\": \"something else\", \"entries\": []}\n");
    ASSERT_EQ(Tm({"in.exr", "-o", "o.png", "--state", "good.json", "--strength", "15"}).code, 0);
    fs::remove(dir / "o.png");
    const std::string good = ReadText(dir / "good.json");
    WriteText(dir / "cut.json", good.substr(0, good.size() / 2));
    std::string wrongType = good;
    wrongType.replace(wrongType.find("\"integer\""), 9, "\"text\"");
    WriteText(dir / "wrong.json", wrongType);
    WriteText(dir / "empty.json", "");
    const std::vector<Case> cases = {
        {"a notes file", {"in.exr", "-o", "o.png", "--state", "notes.txt"}, 2, "is not a state file"},
        {"an image, quietly",
         {"in.exr", "-o", "o.png", "--state", "photo.png", "-q"},
         2,
         "is not a state file"},
        {"another JSON file", {"in.exr", "-o", "o.png", "--state", "other.json"}, 2, "is not a state file"},
        {"a cut state file",
         {"in.exr", "-o", "o.png", "--state", "cut.json"},
         1,
         "is damaged (not valid JSON)"},
        {"a damaged entry", {"in.exr", "-o", "o.png", "--state", "wrong.json"}, 1, "is damaged"},
        {"settings only, damaged", {"--state", "cut.json", "--print-settings"}, 1, "is damaged"},
        {"an empty file",
         {"in.exr", "-o", "o.png", "--state", "empty.json"},
         0,
         "",
         {"o.png", "empty.json", "empty.json.lock"}},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) { return Tm(a); });
}

// A write-protected output is refused before any work unless --force is given; then it keeps its mode.
TEST_F(DataSafety, WriteProtectedFilesNeedForce) {
    WriteScene(dir / "in.exr");
    for (const char* name : {"out.png", "rec.json", "st.json"}) {
        WriteText(dir / name, "");
        chmod((dir / name).c_str(), 0444);
    }
    const std::vector<Case> cases = {
        {"an image",
         {"in.exr", "-o", "out.png"},
         1,
         "'out.png' (the output of 'in.exr'): it is write-protected"},
        {"an action", {"in.exr", "-o", "o.png", "--record", "rec.json"}, 1, "pass --force"},
        {"the state file", {"in.exr", "-o", "o.png", "--state", "st.json"}, 1, "write-protected"},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) { return Tm(a); });
    const Result r = Tm({"in.exr", "-o", "out.png", "--record", "rec.json", "--state", "st.json", "--force"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* name : {"out.png", "rec.json", "st.json"}) {
        struct stat st {};
        stat((dir / name).c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0444u) << name;
        EXPECT_GT(st.st_size, 0) << name;
    }
}

// A damaged preset: a file cut off before its closing element is refused; settings a file lacks are named.
TEST_F(DataSafety, DamagedPresetsSayWhatIsMissing) {
    WriteScene(dir / "in.exr");
    ASSERT_EQ(Tm({"--save-preset", "p.xmp"}).code, 0);
    const std::string xmp = ReadText(dir / "p.xmp");
    WriteText(dir / "cut.xmp", xmp.substr(0, xmp.find("<vkrs:Gamma>")));
    std::string longLine = xmp;
    longLine.insert(longLine.find("  <vkrs:Strength>"), std::string(1 << 20, ' '));
    WriteText(dir / "long.xmp", longLine);
    const std::vector<Case> cases = {
        {"cut off",
         {"in.exr", "-o", "o.png", "--preset", "cut.xmp"},
         1,
         "cut off before its closing element"},
        {"a 1 MB line",
         {"in.exr", "-o", "o.png", "--preset", "long.xmp"},
         0,
         "does not set Strength",
         {"o.png"}},
        {"as written", {"in.exr", "-o", "o.png", "--preset", "p.xmp"}, 0, "", {"o.png"}},
    };
    RunCases(dir, cases, [&](const std::vector<std::string>& a) { return Tm(a); });
    EXPECT_EQ(Tm({"in.exr", "-o", "o.png", "--preset", "p.xmp"}).err.find("does not set"), std::string::npos);
}

// --depth 16 on a float file says how much it clips, and the picture is the one it always was.
TEST_F(DataSafety, DepthSixteenSaysWhatItClips) {
    WriteScene(dir / "bright.exr", 160, 120, OIIO::TypeDesc::FLOAT, 4.0f);
    for (const bool quiet : {false, true}) {  // a warning, not a note: --quiet still shows it
        SCOPED_TRACE(quiet ? "--quiet" : "");
        const Result r =
            Tm(quiet ? std::vector<std::string>{"bright.exr", "-o", "o.png", "--depth", "16", "-q"}
                     : std::vector<std::string>{"bright.exr", "-o", "o.png", "--depth", "16"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("warning: 'bright.exr': --depth 16 clips "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("% of its samples (those above 1.0)"), std::string::npos) << r.err;
    }
    WriteScene(dir / "dim.exr", 160, 120, OIIO::TypeDesc::FLOAT, 0.001f);
    EXPECT_EQ(Tm({"dim.exr", "-o", "o.png", "--depth", "16"}).err.find("clips"), std::string::npos);
}

}  // namespace

namespace {

// A module named by TONEMAP_MODULE that is missing or does not load is said, and the next one is used.
TEST_F(DataSafety, ABadModuleVariableIsNamed) {
    WriteScene(dir / "in.exr");
    WriteText(dir / "not-a-module.so", "text");
    for (const char* module : {"missing.so", "not-a-module.so"}) {
        SCOPED_TRACE(module);
        RunOptions o;
        o.inChild = [module] { setenv("TONEMAP_MODULE", module, 1); };
        const Result r = Tm({"in.exr", "-o", "out.png"}, o);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(std::string("warning: TONEMAP_MODULE")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(module), std::string::npos) << r.err;
    }
}

// A folder the user may not write in: the message names the folder, not a temporary file, and comes before
// the filter runs. As root the program runs as "nobody" here, whom the folder's mode binds.
TEST_F(DataSafety, AReadOnlyFolderIsNamed) {
    WriteScene(dir / "in.exr");
    fs::create_directory(dir / "locked");
    chmod((dir / "locked").c_str(), 0555);
    RunOptions o;
    if (IsRoot())
        o.inChild = [] {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        };
    const Result r = Tm({"in.exr", "-o", "locked/out.png"}, o);
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("the folder 'locked' is not writable"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("filtering"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".partial"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "locked"));
}

}  // namespace
