// Descriptors: the ordered map, the flattened form handles carry, keys as text, and JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "host/core/descriptor.h"
#include "host/core/descriptor_json.h"

namespace host_core {
namespace {

// A plain == would call two equal NaNs different and would treat 0.0 and -0.0 as the same, so
// doubles are compared through their bytes. Copying with memcpy avoids reading a double through an
// integer pointer, which the language leaves undefined.
uint64_t Bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Compares values bit for bit (NaN payloads and the sign of zero included).
void ExpectSameBits(const Descriptor& a, const Descriptor& b) {
    // An ASSERT inside a helper returns from the helper only. A length mismatch therefore marks
    // the test as failed and keeps the loop from indexing past the end of b, while the calling
    // test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        const auto& x = a.entries()[i];
        const auto& y = b.entries()[i];
        EXPECT_EQ(x.key, y.key);
        // The types must agree before std::get, which throws std::bad_variant_access when asked
        // for the alternative that is not held.
        ASSERT_EQ(x.value.index(), y.value.index());
        if (x.value.index() == 0)
            EXPECT_EQ(std::get<int32_t>(x.value), std::get<int32_t>(y.value));
        else
            EXPECT_EQ(Bits(std::get<double>(x.value)), Bits(std::get<double>(y.value)));
    }
}

// Tests rely on this order: the JSON test expects srgh at index 0, the NaN at 5 and the infinity
// at 6. Inserting an entry before these shifts the indexes.
Descriptor Sample() {
    Descriptor d;
    d.PutInteger(Key("srgh"), 70);
    d.PutFloat(Key("WCli"), 0.25);
    d.PutInteger(Key("Lumi"), std::numeric_limits<int32_t>::min());
    d.PutFloat(Key("Gamm"), -0.0);
    // The bytes of this key are not printable and 1.0 / 3.0 has no short decimal form, so the
    // sample also exercises the hexadecimal key text and the full precision of a double.
    d.PutFloat(0x01020304u, 1.0 / 3.0);
    d.PutFloat(Key("nanv"), std::numeric_limits<double>::quiet_NaN());
    d.PutFloat(Key("infv"), -std::numeric_limits<double>::infinity());
    return d;
}

TEST(Descriptor, KeepsFirstPutOrderAndTypes) {
    Descriptor d;
    d.PutInteger(Key("bbbb"), 1);
    d.PutFloat(Key("aaaa"), 2.5);
    d.PutInteger(Key("bbbb"), 3);  // replaced where it stands
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d.entries()[0].key, Key("bbbb"));
    EXPECT_EQ(d.GetInteger(Key("bbbb")), 3);
    EXPECT_EQ(d.GetFloat(Key("aaaa")), 2.5);
    EXPECT_EQ(d.GetFloat(Key("bbbb")), std::nullopt);  // the other type
    EXPECT_EQ(d.GetInteger(Key("cccc")), std::nullopt);
    EXPECT_EQ(TypeOf(d.entries()[0].value), TM_TYPE_INTEGER);
    EXPECT_EQ(TypeOf(d.entries()[1].value), TM_TYPE_FLOAT);
    // Erase tells whether the key was there, and it closes the gap: aaaa moves from index 1 to
    // index 0.
    EXPECT_TRUE(d.Erase(Key("bbbb")));
    EXPECT_FALSE(d.Erase(Key("bbbb")));
    EXPECT_EQ(d.entries()[0].key, Key("aaaa"));
    EXPECT_EQ(Key("srgh"), TM_FOUR_CHAR('s', 'r', 'g', 'h'));
}

TEST(Descriptor, FlattenedFormRoundTripsEveryBit) {
    const Descriptor d = Sample();
    const std::vector<unsigned char> bytes = Flatten(d);
    const std::optional<Descriptor> back = Unflatten(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    ExpectSameBits(d, *back);
    // An empty descriptor still flattens to some bytes. Zero bytes are refused as damaged, so "no
    // entries" and "no data" stay apart.
    const std::vector<unsigned char> empty = Flatten(Descriptor{});
    ASSERT_TRUE(Unflatten(empty.data(), empty.size()));
    EXPECT_TRUE(Unflatten(empty.data(), empty.size())->empty());
}

TEST(Descriptor, UnflattenRefusesDamagedBytes) {
    const std::vector<unsigned char> good = Flatten(Sample());
    // Every proper prefix is tried, from no bytes up to one byte short, so a cut inside the
    // header, a key, a type or a value must be noticed without reading past n.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(Unflatten(good.data(), n)) << "cut at " << n;
    std::vector<unsigned char> longer = good;
    // One byte too many is refused as well: the entries must use up the given size exactly.
    longer.push_back(0);
    EXPECT_FALSE(Unflatten(longer.data(), longer.size()));
    std::vector<unsigned char> badMagic = good;
    badMagic[0] = 'X';
    EXPECT_FALSE(Unflatten(badMagic.data(), badMagic.size()));
    std::vector<unsigned char> badType = good;
    badType[12] ^= 0xFF;  // type of the first entry
    EXPECT_FALSE(Unflatten(badType.data(), badType.size()));
    std::vector<unsigned char> hugeCount = good;
    // With the count stored low byte first, byte 7 is its top byte, and 7 entries become
    // 0x7F000007. The reader has to check this against the size before it trusts the count for a
    // loop or an allocation.
    hugeCount[7] = 0x7F;  // claims far more entries than the bytes hold
    EXPECT_FALSE(Unflatten(hugeCount.data(), hugeCount.size()));
    Descriptor twice;  // the same key twice cannot come from Flatten; refuse it
    twice.PutInteger(Key("aaaa"), 1);
    twice.PutInteger(Key("bbbb"), 2);
    std::vector<unsigned char> dup = Flatten(twice);
    // The first entry starts at byte 8 and an integer entry takes 12 bytes (key, type, value), so
    // the second key is at 8 + 12 = 20. Overwriting it with the first key makes aaaa appear twice.
    std::memcpy(dup.data() + 20, dup.data() + 8, 4);
    EXPECT_FALSE(Unflatten(dup.data(), dup.size()));
    EXPECT_FALSE(Unflatten(nullptr, 0));
}

TEST(Descriptor, KeysAsText) {
    struct Case {
        DescriptorKey key;
        const char* text;
    };
    // Four printable characters stand for themselves, spaces included; other keys become 0x and
    // eight lowercase digits. Key("0x12") is printable but would look like the start of a number,
    // so it is written as its character codes 30 78 31 32.
    const Case cases[] = {{Key("srgh"), "srgh"},       {Key("a b "), "a b "},
                          {0x01020304u, "0x01020304"}, {Key("0x12"), "0x30783132"},
                          {0xFFFFFFFFu, "0xffffffff"}, {0u, "0x00000000"}};
    for (const Case& c : cases) {
        EXPECT_EQ(KeyToString(c.key), c.text);
        EXPECT_EQ(KeyFromString(c.text), c.key) << c.text;
    }
    // Text must have exactly four characters, or 0x with exactly eight hexadecimal digits. "0x12"
    // has four characters but is refused because of its prefix, which matches how KeyToString
    // avoids writing it.
    for (const char* bad : {"", "abc", "abcde", "0x1234", "0x1234567g", "0x12"})
        EXPECT_EQ(KeyFromString(bad), std::nullopt) << bad;
    // Digits are read in either case although they are written in lowercase.
    EXPECT_EQ(KeyFromString("0xABCDEF01"), 0xABCDEF01u);
}

TEST(DescriptorJson, RoundTripsValuesOrderAndNonFiniteFloats) {
    const Descriptor d = Sample();
    const nlohmann::json j = DescriptorToJson(d);
    EXPECT_EQ(j[0]["key"], "srgh");
    EXPECT_EQ(j[0]["type"], "integer");
    // JSON numbers cannot express NaN or infinity, so these floats travel as strings while their
    // type stays "float".
    EXPECT_EQ(j[5]["value"], "nan");
    EXPECT_EQ(j[6]["value"], "-inf");
    // Going through dump and parse makes the values survive as real text, not just as numbers held
    // in memory.
    ExpectSameBits(DescriptorFromJson(nlohmann::json::parse(j.dump())), [&] {
        Descriptor e = d;  // NaN comes back as the quiet NaN of the reader
        e.PutFloat(Key("nanv"), std::numeric_limits<double>::quiet_NaN());
        return e;
    }());
    // -0.0 == 0.0 is true, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(*DescriptorFromJson(j).GetFloat(Key("Gamm"))));
}

TEST(DescriptorJson, NamerAndResolverRenameKeys) {
    Descriptor d;
    d.PutInteger(Key("srgh"), 40);
    d.PutInteger(Key("CSat"), 46);
    // An empty string from the namer means "no name", and nullopt from the resolver means "not
    // mine". In both cases the conversion falls back to the plain key text, which is how CSat
    // passes through both ways.
    const KeyNamer namer = [](DescriptorKey k) {
        return k == Key("srgh") ? std::string("strength") : std::string();
    };
    const KeyResolver resolver = [](const std::string& s) -> std::optional<DescriptorKey> {
        if (s == "strength") return Key("srgh");
        return std::nullopt;
    };
    const nlohmann::json j = DescriptorToJson(d, namer);
    EXPECT_EQ(j[0]["key"], "strength");
    EXPECT_EQ(j[1]["key"], "CSat");  // unnamed keys fall back to their code
    EXPECT_EQ(DescriptorFromJson(j, resolver), d);
    EXPECT_THROW(DescriptorFromJson(j), DescriptorJsonError);  // "strength" is no key without the resolver
}

TEST(DescriptorJson, RefusesMalformedEntriesWithAReason) {
    struct Case {
        const char* json;
        const char* reason;
    };
    // Each input breaks one rule, and the reason is a fragment that the error text must contain.
    // The integers lie just outside the 32-bit range on either side; 18446744073709551615 would
    // turn into -1 if it were narrowed through a signed type before the check.
    const Case cases[] = {
        {R"({"key":"srgh"})", "array"},
        {R"([1])", "not an object"},
        {R"([{"type":"integer","value":1}])", "\"key\""},
        {R"([{"key":"srgh","value":1}])", "\"type\""},
        {R"([{"key":"srgh","type":"integer"}])", "missing"},
        {R"([{"key":"toolong","type":"integer","value":1}])", "unknown key"},
        {R"([{"key":"srgh","type":"text","value":1}])", "\"text\""},
        {R"([{"key":"srgh","type":"integer","value":1.5}])", "must be an integer"},
        {R"([{"key":"srgh","type":"integer","value":2147483648}])", "32-bit"},
        {R"([{"key":"srgh","type":"integer","value":-2147483649}])", "32-bit"},
        {R"([{"key":"srgh","type":"integer","value":18446744073709551615}])", "32-bit"},
        {R"([{"key":"WCli","type":"float","value":"abc"}])", "must be a number"},
        {R"([{"key":"WCli","type":"float","value":null}])", "must be a number"},
        {R"([{"key":"srgh","type":"integer","value":1},{"key":"srgh","type":"integer","value":2}])", "twice"},
    };
    for (const Case& c : cases) {
        try {
            DescriptorFromJson(nlohmann::json::parse(c.json));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test too.
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const DescriptorJsonError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.json << ": " << e.what();
        }
    }
    // Limits of the integer range are accepted, and an integer JSON number is a valid float.
    const Descriptor ok = DescriptorFromJson(nlohmann::json::parse(
        R"([{"key":"aaaa","type":"integer","value":-2147483648},{"key":"bbbb","type":"float","value":2}])"));
    EXPECT_EQ(ok.GetInteger(Key("aaaa")), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(ok.GetFloat(Key("bbbb")), 2.0);
}

}  // namespace
}  // namespace host_core
