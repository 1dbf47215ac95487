/*
 * Names sets of RGB chromaticities and builds a small ICC display profile from them.
 * DisplayProfile has ColorantsD50 derive the matrix columns, packs them with the texts and the
 * gamma curve into tags, then writes header, tag table and tag data in that order. A set holds x
 * and y for red, green, blue and white, in that sequence. The Put functions append to a vector in
 * big-endian order, as ICC requires, and an empty profile means the chromaticities could not be
 * used.
 */
#include "host/image_io/colour_profile.h"

#include <cmath>
#include <cstdio>

namespace image_io {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// The sums start from the zeroed matrix. For column vectors the right-hand factor acts first.
Matrix Multiply(const Matrix& a, const Matrix& b) {
    Matrix m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    return m;
}

bool Invert(const Matrix& m, Matrix& out) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // The negated test also refuses a NaN determinant. `out` is not written in that case.
    if (!(std::fabs(det) > 1e-12)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Taking the indexes cyclically builds the cofactor's sign in, and using j for rows
            // and i for columns transposes. For i = 0, j = 1 this gives (m[2][1] * m[0][2] -
            // m[2][2] * m[0][1]) / det.
            const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
            out[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
        }
    return true;
}

// Scales the colour to Y = 1, so y must not be 0. White 0.3127, 0.3290 becomes about 0.9505, 1,
// 1.0891.
std::array<double, 3> XyzOf(double x, double y) {
    return {x / y, 1.0, (1.0 - x - y) / y};
}

// RGB -> XYZ of the primaries, white at Y = 1, adapted to the D50 white of the profile connection space
// by the Bradford transform, as ICC display profiles hold their colorants.
bool ColorantsD50(const Chromaticities& c, Matrix& out) {
    // The odd entries are the y values, which XyzOf divides by. The test also turns away NaN and
    // negative y, so the AP0 set below, with blue at -0.0770, gets no profile.
    if (!(c[1] > 0 && c[3] > 0 && c[5] > 0 && c[7] > 0)) return false;
    Matrix primaries{};
    for (int p = 0; p < 3; ++p) {
        const std::array<double, 3> xyz = XyzOf(c[2 * p], c[2 * p + 1]);
        for (int i = 0; i < 3; ++i) primaries[i][p] = xyz[i];
    }
    Matrix inverse;
    if (!Invert(primaries, inverse)) return false;
    const std::array<double, 3> white = XyzOf(c[6], c[7]);
    Matrix rgbToXyz = primaries;
    for (int p = 0; p < 3; ++p) {
        // Solves for the amount of each primary that makes R = G = B = 1 add up to the white
        // point.
        const double scale = inverse[p][0] * white[0] + inverse[p][1] * white[1] + inverse[p][2] * white[2];
        for (int i = 0; i < 3; ++i) rgbToXyz[i][p] *= scale;
    }
    const Matrix bradford = {
        {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    Matrix bradfordInverse;
    Invert(bradford, bradfordInverse);
    const std::array<double, 3> d50 = {0.9642, 1.0, 0.8249};
    Matrix scale{};
    for (int i = 0; i < 3; ++i) {
        // Both whites are taken into the Bradford response space, where adaptation is one factor
        // per channel. A white already at D50 gives factors of 1.
        const double to = bradford[i][0] * d50[0] + bradford[i][1] * d50[1] + bradford[i][2] * d50[2];
        const double from = bradford[i][0] * white[0] + bradford[i][1] * white[1] + bradford[i][2] * white[2];
        scale[i][i] = to / from;
    }
    // Read from the right: RGB to XYZ, into the Bradford space, scaled to D50, and back to XYZ.
    out = Multiply(Multiply(Multiply(bradfordInverse, scale), bradford), rgbToXyz);
    return true;
}

void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
void PutText(std::vector<uint8_t>& v, const char* four) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(four[i]));
}
// Signed 16.16 fixed point: 0.9642 becomes 63190. The step through int32_t keeps negative values
// in two's complement, so -0.5 is written as FFFF8000.
void PutFixed(std::vector<uint8_t>& v, double x) {
    Put32(v, static_cast<uint32_t>(static_cast<int32_t>(std::lround(x * 65536.0))));
}
std::vector<uint8_t> XyzTag(double x, double y, double z) {
    std::vector<uint8_t> t;
    PutText(t, "XYZ ");
    Put32(t, 0);
    PutFixed(t, x);
    PutFixed(t, y);
    PutFixed(t, z);
    return t;
}

}  // namespace

Chromaticities Rec709Chromaticities() {
    return {0.64f, 0.33f, 0.30f, 0.60f, 0.15f, 0.06f, 0.3127f, 0.3290f};
}

// Tolerates differences below 0.0005 per coordinate, so 0.3127 matches 0.3130. NaN matches
// nothing.
bool SameChromaticities(const Chromaticities& a, const Chromaticities& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(a[i] - b[i]) < 5e-4f)) return false;
    return true;
}

std::string ChromaticitiesName(const Chromaticities& c) {
    static const struct {
        const char* name;
        Chromaticities value;
    } kKnown[] = {
        {"Rec.709/sRGB", Rec709Chromaticities()},
        {"Rec.2020", {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f}},
        {"DCI-P3", {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f}},
        {"Display P3", {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f}},
        {"ACES AP0", {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.0770f, 0.32168f, 0.33767f}},
        {"ACES AP1", {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}},
        {"Adobe RGB (1998)", {0.64f, 0.33f, 0.21f, 0.71f, 0.15f, 0.06f, 0.3127f, 0.3290f}},
    };
    // The first match is returned. DCI-P3 and Display P3 have the same primaries and are told
    // apart by the white alone, whose y differs by about 0.022.
    for (const auto& k : kKnown)
        if (SameChromaticities(c, k.value)) return k.name;
    char text[160];
    std::snprintf(text, sizeof text, "red %.4f %.4f, green %.4f %.4f, blue %.4f %.4f, white %.4f %.4f", c[0],
                  c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    return text;
}

std::vector<uint8_t> DisplayProfile(const Chromaticities& c, double gamma, const std::string& description) {
    Matrix colorants;
    if (!ColorantsD50(c, colorants)) return {};
    const std::array<double, 3> white = XyzOf(c[6], c[7]);

    std::vector<uint8_t> desc;
    PutText(desc, "desc");
    Put32(desc, 0);
    // The count includes the zero byte appended after the text.
    Put32(desc, static_cast<uint32_t>(description.size() + 1));
    desc.insert(desc.end(), description.begin(), description.end());
    desc.push_back(0);
    desc.insert(desc.end(), 4 + 4 + 2 + 1 + 67, 0);  // no Unicode or ScriptCode names
    std::vector<uint8_t> cprt;
    PutText(cprt, "text");
    Put32(cprt, 0);
    const char kCopyright[] = "No copyright, use freely";
    // sizeof takes in the terminating zero, which the text tag needs.
    cprt.insert(cprt.end(), kCopyright, kCopyright + sizeof kCopyright);
    std::vector<uint8_t> curve;
    PutText(curve, "curv");
    Put32(curve, 0);
    Put32(curve, 1);
    // A curve with one entry is a plain gamma in 8.8 fixed point: 2.2 gives 563, stored as bytes 2
    // and 51.
    const uint32_t g = static_cast<uint32_t>(std::lround(gamma * 256.0));
    curve.push_back(static_cast<uint8_t>(g >> 8));
    curve.push_back(static_cast<uint8_t>(g));

    struct Tag {
        const char* signature;
        std::vector<uint8_t> data;
    };
    // The curve must stay last, since gTRC and bTRC take their offset and length from
    // placed.back(). Each colorant is a column of the matrix, not a row.
    std::vector<Tag> tags = {{"desc", desc},
                             {"cprt", cprt},
                             {"wtpt", XyzTag(white[0], white[1], white[2])},
                             {"rXYZ", XyzTag(colorants[0][0], colorants[1][0], colorants[2][0])},
                             {"gXYZ", XyzTag(colorants[0][1], colorants[1][1], colorants[2][1])},
                             {"bXYZ", XyzTag(colorants[0][2], colorants[1][2], colorants[2][2])},
                             {"rTRC", curve}};
    // Header, tag count, then 12 bytes an entry: seven tags and two shared ones give 128 + 4 + 108
    // = 240, where the data begins.
    const size_t tableEnd = 128 + 4 + 12 * (tags.size() + 2);  // gTRC and bTRC share rTRC's data
    std::vector<uint8_t> body;
    std::vector<std::array<uint32_t, 2>> placed;
    for (const Tag& t : tags) {
        while (body.size() % 4 != 0) body.push_back(0);
        // The offset is taken after padding to a multiple of four, while the length leaves the
        // padding out.
        placed.push_back(
            {static_cast<uint32_t>(tableEnd + body.size()), static_cast<uint32_t>(t.data.size())});
        body.insert(body.end(), t.data.begin(), t.data.end());
    }
    while (body.size() % 4 != 0) body.push_back(0);

    std::vector<uint8_t> p;
    // Counts the final padding as well, so it equals the length of the returned vector.
    const uint32_t size = static_cast<uint32_t>(tableEnd + body.size());
    // The fields from here to the reserved bytes must total 128, because the offsets already
    // assume it.
    Put32(p, size);
    Put32(p, 0);           // no preferred CMM
    Put32(p, 0x02100000);  // version 2.1
    PutText(p, "mntr");
    PutText(p, "RGB ");
    PutText(p, "XYZ ");
    p.insert(p.end(), 12, 0);  // no date
    PutText(p, "acsp");
    p.insert(p.end(), 4 + 4 + 4 + 4 + 8 + 4, 0);  // platform, flags, manufacturer, model, attributes, intent
    // The same D50 white the colorants were adapted to; the two must be changed together.
    PutFixed(p, 0.9642);
    PutFixed(p, 1.0);
    PutFixed(p, 0.8249);
    p.insert(p.end(), 4 + 16 + 28, 0);  // creator, profile id, reserved
    Put32(p, static_cast<uint32_t>(tags.size() + 2));
    for (size_t i = 0; i < tags.size(); ++i) {
        PutText(p, tags[i].signature);
        Put32(p, placed[i][0]);
        Put32(p, placed[i][1]);
    }
    for (const char* shared : {"gTRC", "bTRC"}) {
        PutText(p, shared);
        Put32(p, placed.back()[0]);
        Put32(p, placed.back()[1]);
    }
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

}  // namespace image_io
