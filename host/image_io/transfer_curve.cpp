/*
 * Finds the curve that turns encoded colour samples into linear light and applies it to a document
 * in place. TransferCurve::Of prefers the red curve stored in an ICC profile, then a gamma or
 * linear colour space name, and otherwise returns the curve as constructed. ToLinear evaluates
 * whichever kind was chosen for one value, and DecodeColourToLinear tabulates those results once
 * before rewriting the samples.
 */
#include "host/image_io/transfer_curve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/image_io/image_io_internal.h"

namespace image_io {
namespace {

// Big-endian, as ICC profiles store their numbers. Neither reader checks bounds, so callers must
// do so first.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// The red channel's tone curve of an ICC profile as parameters or a table; false when it has none that
// can be read.
bool ReadProfileCurve(const std::vector<uint8_t>& icc, double params[7], std::vector<double>& table,
                      bool& parametric) {
    if (icc.size() < 132) return false;
    const uint32_t tags = U32(icc, 128);
    for (uint32_t k = 0; k < tags && 132 + 12 * size_t(k + 1) <= icc.size(); ++k) {
        const size_t entry = 132 + 12 * size_t(k);
        if (std::memcmp(&icc[entry], "rTRC", 4) != 0) continue;
        const size_t at = U32(icc, entry + 4), size = U32(icc, entry + 8);
        // Testing the offset first keeps the subtraction from wrapping. The 12 byte minimum covers
        // the type signature, reserved bytes and count read below.
        if (at > icc.size() || size > icc.size() - at || size < 12) return false;
        if (std::memcmp(&icc[at], "curv", 4) == 0) {
            const uint32_t count = U32(icc, at + 8);
            // Dividing the size avoids the overflow that doubling a huge count could cause.
            if (count > (size - 12) / 2) return false;
            parametric = count < 2;
            if (count == 0) params[0] = 1.0;
            // A single entry is an exponent in 1/256 steps: 0x0233 is 563 / 256, about 2.2.
            if (count == 1) params[0] = U16(icc, at + 12) / 256.0;
            for (uint32_t i = 0; count >= 2 && i < count; ++i)
                table.push_back(U16(icc, at + 12 + 2 * i) / 65535.0);
            return true;
        }
        if (std::memcmp(&icc[at], "para", 4) == 0) {
            static const int kCounts[] = {1, 3, 4, 5, 7};
            const int type = U16(icc, at + 8);
            if (type > 4 || size < 12 + 4 * size_t(kCounts[type])) return false;
            double p[7] = {1, 1, 0, 0, 0, 0, 0};
            // The signed cast matters because coefficients may be negative: 0xFFFF0000 becomes
            // -1.0.
            for (int i = 0; i < kCounts[type]; ++i) p[i] = int32_t(U32(icc, at + 12 + 4 * i)) / 65536.0;
            // Every type as type 4: Y = (aX + b)^g + e for X >= d, cX + f below.
            if (type == 0) p[1] = 1, p[2] = 0, p[3] = 0, p[4] = 0, p[5] = 0, p[6] = 0;
            if (type == 1) p[4] = p[1] != 0 ? -p[2] / p[1] : 0, p[3] = 0, p[5] = 0, p[6] = 0;
            // Here p[3] arrives holding the constant offset, so it must be copied to both segments
            // before the slope is zeroed. With a = 2 and b = -1 the segments meet at X = 0.5.
            if (type == 2) p[5] = p[3], p[4] = p[1] != 0 ? -p[2] / p[1] : 0, p[6] = p[3], p[3] = 0;
            if (type == 3) p[5] = 0, p[6] = 0;
            std::copy(p, p + 7, params);
            parametric = true;
            return true;
        }
        return false;
    }
    return false;
}

}  // namespace

TransferCurve TransferCurve::Of(const std::vector<uint8_t>& iccProfile, const std::string& colourSpace) {
    TransferCurve curve;
    bool parametric = false;
    // A failed read has written nothing to the curve, so the name lookup below starts from a fresh
    // one.
    if (ReadProfileCurve(iccProfile, curve.params_, curve.table_, parametric)) {
        curve.kind_ = parametric ? Kind::kParametric : Kind::kTable;
        curve.name_ = "the ICC profile's curve";
        return curve;
    }
    const std::string name = detail::Lower(colourSpace);
    // The longer prefix goes first, since "gamma" also matches "gammacorrected2.2" but leaves text
    // that atof reads as 0. The range test rejects that 0, as it does a missing number.
    for (const char* prefix : {"gammacorrected", "gamma"}) {
        if (name.rfind(prefix, 0) != 0) continue;
        const double g = std::atof(name.c_str() + std::strlen(prefix));
        if (g > 0.1 && g < 10.0) {
            curve.kind_ = Kind::kPower;
            curve.params_[0] = g;
            char text[32];
            std::snprintf(text, sizeof text, "gamma %.3g", g);
            curve.name_ = text;
            return curve;
        }
    }
    // No exponent is set here; ToLinear uses the params_[0] a new TransferCurve starts with.
    if (name == "linear" || name == "scene_linear") {
        curve.kind_ = Kind::kPower;
        curve.name_ = "linear";
    }
    return curve;
}

double TransferCurve::ToLinear(double v) const {
    v = std::clamp(v, 0.0, 1.0);
    switch (kind_) {
        case Kind::kSrgb:
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        case Kind::kPower:
            return std::pow(v, params_[0]);
        case Kind::kParametric: {
            const double* p = params_;
            if (v < p[4]) return std::clamp(p[3] * v + p[6], 0.0, 1.0);
            const double base = p[1] * v + p[2];
            // A negative base with a fractional exponent would give NaN, so it counts as 0 before
            // the offset is added.
            return std::clamp((base > 0 ? std::pow(base, p[0]) : 0.0) + p[5], 0.0, 1.0);
        }
        case Kind::kTable: {
            const double at = v * double(table_.size() - 1);
            // Needs at least two entries, which ReadProfileCurve ensures. The cap lets v = 1 reach
            // the last entry without reading past it; with three entries, v = 0.75 gives at = 1.5,
            // halfway between entries 1 and 2.
            const size_t i = std::min(table_.size() - 2, size_t(at));
            return table_[i] + (table_[i + 1] - table_[i]) * (at - double(i));
        }
    }
    return v;
}

void DecodeColourToLinear(host_core::Document& doc, const TransferCurve& curve) {
    // The samples are whole steps of 65535 (k / 255 is k x 257 of them): one table serves them all.
    std::vector<float> table(65536);
    for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<float>(curve.ToLinear(k / 65535.0));
    float* samples = doc.Samples32();
    const size_t planes = size_t(doc.planes());
    // Each call writes only the pixels from first up to end and just reads the table, so ranges
    // don't depend on each other.
    detail::ForEachRange(size_t(doc.width()) * size_t(doc.height()), [&](size_t first, size_t end) {
        for (size_t i = first; i < end; ++i)
            for (size_t c = 0; c < 3; ++c) {
                float& v = samples[i * planes + c];
                // Rounding to the nearest step absorbs float error: 128 / 255 lands on entry
                // 32896. Values outside 0 to 1 take the end entries.
                v = table[size_t(std::lround(std::clamp(double(v), 0.0, 1.0) * 65535.0))];
            }
    });
}

}  // namespace image_io
