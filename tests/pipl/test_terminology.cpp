// The module's scripting terminology as the host reads it.
#include <gtest/gtest.h>

#include <cstring>

#include "resources/pipl_parser.h"
#include "resources/plugin_properties.h"

namespace {

TEST(Terminology, StoredLayout) {
    std::vector<uint8_t> b = BuildTerminology();
    // Numbers are stored low byte first: a reserved word of 1, major version 1 and minor version 0
    // in one byte each, language 0, script 0, then a suite count of 1.
    const uint8_t header[] = {0x01, 0x00, 1, 0, 0, 0, 0, 0, 1, 0};
    // The fixed-offset checks below read up to b[39], so a shorter result has to stop the test
    // here.
    ASSERT_GE(b.size(), 40u);
    EXPECT_EQ(0, std::memcmp(b.data(), header, sizeof header));
    // Suite: two Pascal strings from offset 10 (11 + 8 bytes), then the id with no padding between.
    EXPECT_EQ(10, b[10]);
    EXPECT_EQ(0, std::memcmp(&b[11], "Dravenholt", 10));
    EXPECT_EQ(7, b[21]);
    EXPECT_EQ(0, std::memcmp(&b[22], "Vantorq", 7));
    // A four-character code is stored with its bytes reversed, so these four read back as "sdk1"
    // in the Values test.
    EXPECT_EQ(0, std::memcmp(&b[29], "1kds", 4));
    // Level 1, version 1 and one event, a word each.
    const uint8_t levelVersionEvents[] = {1, 0, 1, 0, 1, 0};
    EXPECT_EQ(0, std::memcmp(&b[33], levelVersionEvents, 6));
    EXPECT_EQ(12, b[39]);  // the event's name
    // The direct parameter: "#ImR", empty description, flags 0xB000, nine parameters.
    const uint8_t direct[] = {'R', 'm', 'I', '#', 0, 0x00, 0xB0, 9, 0};
    bool found = false;
    // The direct parameter's offset depends on the lengths of the strings before it, so its nine
    // bytes are searched for. The bound keeps the last comparison inside the buffer.
    for (size_t i = 0; i + sizeof direct <= b.size(); ++i)
        found = found || !std::memcmp(&b[i], direct, sizeof direct);
    EXPECT_TRUE(found);
    // Ends with zero classes, comparison operators and enumerations.
    const uint8_t trailer[] = {0, 0, 0, 0, 0, 0};
    // This holds with or without the padding byte, since a zero pad only moves the six-byte window
    // one byte into the zero counts.
    EXPECT_EQ(0, std::memcmp(&b[b.size() - 6], trailer, 6));
    EXPECT_EQ(0u, b.size() % 2);
}

TEST(Terminology, Values) {
    std::vector<uint8_t> bytes = BuildTerminology();
    std::string error;
    std::optional<Terminology> t = ParseTerminology(bytes, &error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(1, t->majorVersion);
    EXPECT_EQ(0, t->minorVersion);
    EXPECT_EQ(0, t->language);
    EXPECT_EQ(0, t->script);
    // Asserted, not just expected, because the reference below indexes the first suite; the events
    // get the same guard.
    ASSERT_EQ(1u, t->suites.size());
    const TerminologySuite& s = t->suites[0];
    EXPECT_EQ("Dravenholt", s.name);
    EXPECT_EQ("Vantorq", s.description);
    EXPECT_EQ("sdk1", s.id);
    EXPECT_EQ(1, s.level);
    EXPECT_EQ(1, s.version);
    ASSERT_EQ(1u, s.events.size());
    const TerminologyEvent& e = s.events[0];
    EXPECT_EQ("Tone Mapping", e.name);
    EXPECT_EQ("Tone maps 32-bit HDR images", e.description);
    EXPECT_EQ("sdk1", e.classId);
    EXPECT_EQ("sdk1", e.eventId);
    EXPECT_EQ("null", e.replyType);
    EXPECT_EQ("", e.replyDescription);
    EXPECT_EQ(0, e.replyFlags);
    EXPECT_EQ("#ImR", e.directType);
    EXPECT_EQ("", e.directDescription);
    EXPECT_EQ(0xB000, e.directFlags);

    const TerminologyParameter expected[] = {
        {"strength", "srgh", "long", "strength details enhancements", 0},
        {"saturation", "CSat", "long", "color saturation", 0},
        {"luminosity", "Lumi", "long", "luminosity", 0},
        {"smoothing", "LSmo", "long", "light smoothing", 0},
        {"microcontrast", "MCon", "long", "microcontrast level", 0},
        {"micro-smoothing", "MSmo", "long", "smoothing micro details", 0},
        {"whiteclip", "WCli", "doub", "white clip", 0},
        {"blackclip", "BCli", "doub", "black clip", 0},
        {"gamma", "Gamm", "doub", "Gamma", 0},
    };
    // The loop indexes the parsed list by the expected count, so a length mismatch must end the
    // test first.
    ASSERT_EQ(std::size(expected), e.parameters.size());
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(expected[i].name, e.parameters[i].name);
        EXPECT_EQ(expected[i].key, e.parameters[i].key);
        EXPECT_EQ(expected[i].type, e.parameters[i].type);
        EXPECT_EQ(expected[i].description, e.parameters[i].description);
        EXPECT_EQ(0, e.parameters[i].flags);
    }
}

// The terminology's own bytes, without the zero that makes the stored resource a whole number of words.
size_t ContentLength() {
    // Both parser tests measure from this length, which leaves out the padding.
    size_t n = 0;
    for (const ResourceSegment& s : TerminologySegments()) n += s.bytes.size();
    return n;
}

TEST(TerminologyParser, EveryTruncationIsRefused) {
    std::vector<uint8_t> bytes = BuildTerminology();
    // Starts with an empty span and stops one byte short of the whole content. The full length is
    // left out because at most the padding is missing there, not data.
    for (size_t n = 0; n < ContentLength(); ++n)
        EXPECT_FALSE(ParseTerminology(std::span<const uint8_t>(bytes.data(), n))) << n;
}

TEST(TerminologyParser, MalformedOrUnsupportedContent) {
    std::vector<uint8_t> good = BuildTerminology();
    // Offsets from the end count back from the content, not from the padded size. The last three
    // words are the class, comparison operator and enumeration counts, so end - 6, end - 4 and end
    // - 2 hit their low bytes.
    const size_t end = ContentLength();
    struct Case {
        const char* what;
        size_t offset;  // from the end when `fromEnd`
        bool fromEnd;
        uint8_t value;
    } cases[] = {
        {"reserved word", 0, false, 2}, {"two suites, data for one", 8, false, 2},
        {"an enumeration", 2, true, 1}, {"a comparison operator", 4, true, 1},
        {"a class", 6, true, 1},
    };
    for (const Case& c : cases) {
        // A fresh copy per case keeps each refusal down to a single changed byte.
        std::vector<uint8_t> b = good;
        b[c.fromEnd ? end - c.offset : c.offset] = c.value;
        std::string error;
        EXPECT_FALSE(ParseTerminology(b, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    // A suite without events, then nothing else: a valid, empty terminology.
    const uint8_t empty[] = {1,   0,   1, 0, 0, 0, 0, 0, 1, 0, 1, 'S', 0, 'a', 'b',
                             'c', 'd', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0,   0, 0};
    // The array is 29 bytes long, so an odd length without padding must be accepted too. Its last
    // eight zeros are the event, class, comparison operator and enumeration counts.
    std::optional<Terminology> t = ParseTerminology(empty);
    ASSERT_TRUE(t);
    ASSERT_EQ(1u, t->suites.size());
    EXPECT_EQ("S", t->suites[0].name);
    EXPECT_EQ("", t->suites[0].description);
    // Stored as 'a', 'b', 'c', 'd' and reversed on reading.
    EXPECT_EQ("dcba", t->suites[0].id);
    EXPECT_TRUE(t->suites[0].events.empty());
}

}  // namespace
