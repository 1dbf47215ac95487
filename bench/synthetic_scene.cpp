/*
 * Computes repeatable HDR test images from formulas and hashed noise; no random state is kept, so
 * the same size gives the same pixels. MakeSyntheticScene goes through the pixels row by row,
 * chooses a luminance and a colour for sky or ground, lets the room replace them, and scales the
 * colour to the luminance. Its grain comes from Texture, which mixes three sizes of ValueNoise
 * built on Hash. MakeSyntheticScene16 encodes a finished float scene and therefore runs second.
 */
#include "bench/synthetic_scene.h"

#include <algorithm>
#include <cmath>

namespace {

uint32_t Hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

// Smooth value noise in [0, 1) with a feature size of `cell` pixels.
double ValueNoise(double x, double y, double cell, uint32_t seed) {
    const double fx = x / cell, fy = y / cell;
    // The cast cuts towards zero, which finds the right cell only for coordinates that are not
    // negative, as pixel positions are.
    const uint32_t ix = static_cast<uint32_t>(fx), iy = static_cast<uint32_t>(fy);
    const double tx = fx - ix, ty = fy - iy;
    const double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    auto corner = [&](uint32_t dx, uint32_t dy) {
        // Dropping 8 bits leaves 24, so the quotient is at most 16777215 / 16777216 and stays
        // below 1.
        return (Hash(ix + dx, iy + dy, seed) >> 8) * (1.0 / 16777216.0);
    };
    const double top = corner(0, 0) + (corner(1, 0) - corner(0, 0)) * sx;
    const double bottom = corner(0, 1) + (corner(1, 1) - corner(0, 1)) * sx;
    return top + (bottom - top) * sy;
}

double Texture(double x, double y, uint32_t seed) {
    // The weights add up to 1, which keeps the sum in the noise's range. Seeds seed to seed + 2
    // are used, so callers space theirs by at least 3.
    return 0.5 * ValueNoise(x, y, 96.0, seed) + 0.3 * ValueNoise(x, y, 17.0, seed + 1) +
           0.2 * ValueNoise(x, y, 3.0, seed + 2);
}

}  // namespace

std::vector<float> MakeSyntheticScene(int32_t width, int32_t height) {
    std::vector<float> rgb(size_t(width) * size_t(height) * 3);
    const double w = width, h = height;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double u = x / w, v = y / h;
            double lum, cr, cg, cb;
            if (v < 0.55) {  // sky, brighter towards the horizon, with clouds
                lum = (0.5 + 2.5 * (v / 0.55)) * (0.7 + 0.6 * Texture(x, y, 11));
                cr = 0.6, cg = 0.75, cb = 1.0;
                // The factor w / h puts both distances in units of the image height, so the sun is
                // round: radius 0.025 is 100 pixels at height 4000.
                const double du = (u - 0.72) * w / h, dv = v - 0.18;
                const double d = std::sqrt(du * du + dv * dv);
                if (d < 0.025) {
                    lum = 20000.0, cr = 1.0, cg = 0.95, cb = 0.85;
                } else {
                    lum += 50.0 * std::exp(-(d - 0.025) / 0.03);
                }
            } else {  // ground
                lum = 0.03 + 0.07 * Texture(x, y, 23);
                cr = 0.35, cg = 0.45, cb = 0.2;
            }
            // Comes after sky and ground on purpose: window pixels off the bars match no branch
            // below and keep the outdoor values.
            if (u < 0.4 && v > 0.15) {
                const bool window = u > 0.1 && u < 0.3 && v > 0.3 && v < 0.6;
                const bool bar = window && (std::fabs(u - 0.2) < 0.004 || std::fabs(v - 0.45) < 0.006);
                const double lu = (u - 0.35) * w / h, lv = v - 0.25;
                if (bar) {
                    lum = 0.0005, cr = 0.5, cg = 0.4, cb = 0.3;
                } else if (lu * lu + lv * lv < 0.0001) {
                    lum = 200.0, cr = 1.0, cg = 0.8, cb = 0.5;
                } else if (!window) {  // the room: dim, wood-like stripes
                    const double stripes = 0.5 + 0.5 * std::sin(x * 0.05 + 8.0 * Texture(x, y, 37));
                    lum = 0.002 * (0.5 + stripes) * (0.6 + 0.8 * Texture(x, y, 41));
                    cr = 0.9, cg = 0.7, cb = 0.5;
                }
            }
            // Scale the colour so that its luminance is lum.
            const double k = lum / (0.2126 * cr + 0.7152 * cg + 0.0722 * cb);
            float* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = static_cast<float>(cr * k);
            p[1] = static_cast<float>(cg * k);
            p[2] = static_cast<float>(cb * k);
        }
    }
    return rgb;
}

std::vector<uint16_t> MakeSyntheticScene16(const std::vector<float>& scene) {
    std::vector<uint16_t> out(scene.size());
    for (size_t i = 0; i < scene.size(); ++i) {
        // Values of 4.0 and above clip to 32768, the top of the scale; 1.0 becomes 0.25 to the
        // power 1 / 2.2 and is stored as 17450.
        const double v = std::clamp(scene[i] / 4.0, 0.0, 1.0);
        out[i] = static_cast<uint16_t>(std::pow(v, 1.0 / 2.2) * 32768.0 + 0.5);
    }
    return out;
}
