// The writer's text, and what a failed write leaves behind.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <string>

#if defined(__unix__)
#include <sys/resource.h>
#endif

#include "settings/xmp_settings.h"
#include "settings_test_support.h"

using namespace settings_test;

namespace {

// Every property non-zero; its expected text is a fixture written by hand.
const XmpSettings kEveryProperty = {-7, 85, 62, 23916, 1234, 4, -4, 12, 25, 35, 64, 9, -3, 7, -8};

// The byte comparison covers line order, indentation and line ends as well as values. The folder
// listing then shows that the write left only the target behind.
TEST(XmpWriter, WritesTheExactTextOfEveryProperty) {
    ScratchDir dir;
    const fs::path path = dir.path / "every.xmp";
    ASSERT_EQ(WriteXmpSettings(path, kXmpMethodGradientDomain, kEveryProperty), kXmpWriteOk);
    EXPECT_EQ(ReadBytes(path), ReadBytes(Fixture("expected_every_property.xmp")));
    EXPECT_EQ(dir.Listing(), "every.xmp;");
}

// One element to set, its stored value, and the full line expected for it, including the two-space
// indent and the line end.
struct ValueTextCase {
    int index;
    int32_t value;
    const char* line;
};

TEST(XmpWriter, FormatsEachValue) {
    const ValueTextCase kCases[] = {
        {kXmpWhiteClip, 200000, "  <vkrs:WhiteClip>10.000000</vkrs:WhiteClip>\n"},
        // The product is formed in double and stored as a float (a float constant would give 8.000299).
        {kXmpWhiteClip, 160006, "  <vkrs:WhiteClip>8.000300</vkrs:WhiteClip>\n"},
        {kXmpWhiteClip, -5000, "  <vkrs:WhiteClip>-0.250000</vkrs:WhiteClip>\n"},
        {kXmpBlackClip, 1, "  <vkrs:BlackClip>0.000050</vkrs:BlackClip>\n"},
        {kXmpGamma, 0, "  <vkrs:Gamma>2.000000</vkrs:Gamma>\n"},
        {kXmpGamma, 75, "  <vkrs:Gamma>0.707107</vkrs:Gamma>\n"},
        {kXmpGamma, 100, "  <vkrs:Gamma>0.500000</vkrs:Gamma>\n"},
        {kXmpSmoothing, 0, "  <vkrs:Smoothing>Very High</vkrs:Smoothing>\n"},
        {kXmpSmoothing, 1, "  <vkrs:Smoothing>High    </vkrs:Smoothing>\n"},
        {kXmpSmoothing, 2, "  <vkrs:Smoothing>Medium  </vkrs:Smoothing>\n"},
        {kXmpSmoothing, 3, "  <vkrs:Smoothing>Low     </vkrs:Smoothing>\n"},
        {kXmpSmoothing, 4, "  <vkrs:Smoothing>Very Low</vkrs:Smoothing>\n"},
        {kXmpSmoothing, 5, "  <vkrs:Smoothing></vkrs:Smoothing>\n"},
        {kXmpSmoothing, -1, "  <vkrs:Smoothing></vkrs:Smoothing>\n"},
        {kXmpLuminosity, INT32_MIN, "  <vkrs:Luminosity>-2147483648</vkrs:Luminosity>\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.line);
        XmpSettings s{};
        s[c.index] = c.value;
        const std::string text = FormatXmpSettings(kXmpMethodGradientDomain, s);
        // The leading line end ties the match to the start of a line, so a wrong indent fails even
        // when the element itself is right.
        EXPECT_NE(text.find(std::string("\n") + c.line), std::string::npos) << text;
    }
}

// The old content is 5000 bytes of filler, so a writer that overwrote in place without truncating
// would leave a tail of it and fail the comparison.
TEST(XmpWriter, ReplacesAnExistingFileWhole) {
    ScratchDir dir;
    const fs::path path = dir.path / "settings.xmp";
    WriteBytes(path, std::string(5000, 'x'));
    ASSERT_EQ(WriteXmpSettings(path, kXmpMethodGradientDomain, kEveryProperty), kXmpWriteOk);
    EXPECT_EQ(ReadBytes(path), ReadBytes(Fixture("expected_every_property.xmp")));
    EXPECT_EQ(dir.Listing(), "settings.xmp;");
}

TEST(XmpWriter, ATakenTemporaryNameIsLeftAlone) {
    ScratchDir dir;
    const fs::path path = dir.path / "settings.xmp";
    // One name is taken by a folder and the other by a file with content, so both kinds of
    // obstacle must be passed over without being removed or overwritten.
    fs::create_directory(dir.path / "settings.xmp.tmp");
    WriteBytes(dir.path / "settings.xmp.1.tmp", "mine");
    ASSERT_EQ(WriteXmpSettings(path, kXmpMethodGradientDomain, kEveryProperty), kXmpWriteOk);
    EXPECT_EQ(ReadBytes(path), ReadBytes(Fixture("expected_every_property.xmp")));
    EXPECT_EQ(ReadBytes(dir.path / "settings.xmp.1.tmp"), "mine");
    EXPECT_EQ(dir.Listing(), "settings.xmp;settings.xmp.1.tmp;settings.xmp.tmp;");
}

// Every failure reports -1, keeps a good existing file as it was and leaves no temporary file.
TEST(XmpWriter, AFailedWriteKeepsTheExistingFile) {
    // The old content differs from what kEveryProperty would produce, so even a completed
    // replacement shows up as a change.
    const std::string good = ReadBytes(Fixture("expected_defaults.xmp"));
    struct Case {
        const char* name;
        void (*setup)(const fs::path& target);
        const char* target;  // inside the scratch folder
        int method;
    };
    // The lambda captures nothing, which lets it convert to the plain function pointer in Case. On
    // POSIX a rename can replace a file whose own mode forbids writing, so the read-only row needs
    // a refusal from the writer itself.
    const Case kCases[] = {
        {"unnamed method", nullptr, "settings.xmp", 0},
        {"read-only file",
         [](const fs::path& t) { fs::permissions(t, fs::perms::owner_write, fs::perm_options::remove); },
         "settings.xmp", kXmpMethodGradientDomain},
        {"target is a folder", nullptr, "folder", kXmpMethodGradientDomain},
        {"missing folder", nullptr, "missing/settings.xmp", kXmpMethodGradientDomain},
        {"file name empty", nullptr, "", kXmpMethodGradientDomain},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        WriteBytes(dir.path / "settings.xmp", good);
        fs::create_directory(dir.path / "folder");
        // Appending an empty name leaves the folder path with a trailing separator, so the target
        // of the last row has no file name.
        const fs::path target = dir.path / c.target;
        // Setup runs after the fixture is written, because the read-only case would otherwise
        // block its own preparation.
        if (c.setup) c.setup(target);
        EXPECT_EQ(WriteXmpSettings(target, c.method, kEveryProperty), kXmpErrorOpen);
        EXPECT_EQ(ReadBytes(dir.path / "settings.xmp"), good);
        EXPECT_TRUE(fs::is_empty(dir.path / "folder"));
        EXPECT_EQ(dir.Listing(), "folder;settings.xmp;");
    }
}

#if defined(__unix__)
// A disk that fills up in the middle of the text: the limit on file size makes the write itself fail.
TEST(XmpWriter, ADiskFullInTheMiddleKeepsTheExistingFile) {
    ScratchDir dir;
    const fs::path path = dir.path / "settings.xmp";
    const std::string good = ReadBytes(Fixture("expected_defaults.xmp"));
    WriteBytes(path, good);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
    // again without privileges.
    small.rlim_cur = 100;
    // By default SIGXFSZ ends the process. While it is ignored, a write past the limit returns an
    // error that the writer can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked only after the limit is restored, since a failure message
    // going to a log file would be subject to the same 100 bytes.
    const int result = WriteXmpSettings(path, kXmpMethodGradientDomain, kEveryProperty);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(result, kXmpErrorOpen);
    EXPECT_EQ(ReadBytes(path), good);
    EXPECT_EQ(dir.Listing(), "settings.xmp;");
}
#endif

}  // namespace
