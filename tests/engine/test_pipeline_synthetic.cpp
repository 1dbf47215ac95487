// The whole engine chain, called as a filter run and a preview run call it, on small synthetic HDR
// scenes, checked for what a photographer looks at: range, detail in the shadows, tonal order, neutrality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine/attenuation.h"
#include "engine/log_luminance.h"
#include "engine/poisson.h"
#include "engine/pyramid_plan.h"
#include "engine/render.h"
#include "engine/tone_map.h"
#include "tests/engine/chain_test_support.h"
#include "tests/engine/render_test_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// An interleaved RGB scene in linear light (1.0 = diffuse white).
struct Scene {
    int32_t width, height;
    std::vector<float> rgb;

    Scene(int32_t w, int32_t h) : width(w), height(h), rgb(size_t(w) * h * 3, 0.0f) {}
    void Set(int32_t x, int32_t y, float lum, float r = 1.0f, float g = 1.0f, float b = 1.0f) {
        // Colour given as relative weights, scaled so that the pixel's luminance is `lum`.
        const float y0 = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        float* p = &rgb[(size_t(y) * width + x) * 3];
        p[0] = lum * r / y0;
        p[1] = lum * g / y0;
        p[2] = lum * b / y0;
    }
};

// Textured dark room (wall panelling of period 8 in columns 10..99, rows 20..139) with a window onto a
// sky some 2000 times brighter, divided by a dark cross-bar.
Scene WindowScene(bool grey) {
    Scene s(200, 150);
    for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
            const bool window = x >= 120 && x < 180 && y >= 30 && y < 100;
            const bool bar = window && ((x >= 148 && x < 152) || (y >= 63 && y < 67));
            const bool panel = x >= 10 && x < 100 && y >= 20 && y < 140;
            if (window && !bar) {
                s.Set(x, y, 40.0f + 4.0f * float(y - 30) / 70.0f, grey ? 1 : 0.8f, 1.0f, grey ? 1 : 1.3f);
            } else if (bar) {
                s.Set(x, y, 0.03f, grey ? 1 : 1.1f, 1.0f, grey ? 1 : 0.8f);
            } else if (panel) {
                const float stripe = float(std::sin(2.0 * kPi * x / 8.0));
                s.Set(x, y, 0.02f * (1.0f + 0.5f * stripe), grey ? 1 : 1.2f, 1.0f, grey ? 1 : 0.7f);
            } else {
                s.Set(x, y, 0.015f + 0.01f * float(y) / 150.0f, grey ? 1 : 1.1f, 1.0f, grey ? 1 : 0.9f);
            }
        }
    }
    return s;
}

// A sky brightening towards the horizon (rows 0..109), a sun disc 5000 times the sky, dark ground.
Scene SunScene() {
    Scene s(200, 150);
    for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) {
            const double dx = x - 150, dy = y - 30;
            if (dx * dx + dy * dy <= 36.0) {
                s.Set(x, y, 20000.0f, 1.0f, 1.0f, 0.9f);
            } else if (y < 110) {
                s.Set(x, y, 1.0f + 3.0f * float(y) / 109.0f, 0.7f, 0.9f, 1.3f);
            } else {
                const float grass = 1.0f + 0.3f * float(std::sin(x * 1.7) * std::cos(y * 2.3));
                s.Set(x, y, 0.05f * grass, 0.5f, 0.6f, 0.3f);
            }
        }
    }
    return s;
}

// A grey ramp over four decades from left to right.
Scene RampScene() {
    Scene s(200, 150);
    for (int32_t y = 0; y < s.height; ++y) {
        for (int32_t x = 0; x < s.width; ++x) s.Set(x, y, float(0.001 * std::pow(10.0, 4.0 * x / 199.0)));
    }
    return s;
}

constexpr int32_t kLightSmoothing = 1;  // the parameter default
constexpr int32_t kCompressionLevel = 7;

// 16-bit samples of a scene: the document's 0..32768 encoding (display gamma 2.2) of the linear values
// divided by `exposure`, so that the scene's range is what the 16-bit document can hold.
std::vector<uint16_t> Encode16(const Scene& s, float exposure) {
    std::vector<uint16_t> out(s.rgb.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const double v = std::clamp(double(s.rgb[i]) / exposure, 0.0, 1.0);
        out[i] = uint16_t(std::lround(32768.0 * std::pow(v, 1.0 / 2.2)));
    }
    return out;
}

struct FinalResult {
    int32_t status = 0;
    std::vector<float> outFloat;
    std::vector<uint16_t> out16;
};

ToneMapSettings ChainSettings(int32_t depthKind, bool wrap360 = false) {
    ToneMapSettings settings;
    settings.compressionLevel = kCompressionLevel;
    settings.extraLevels = kLightSmoothing;
    settings.wrap360 = wrap360;
    settings.render = DefaultRenderSettings(depthKind);
    return settings;
}

// The whole document through the engine's chain.
FinalResult RunFinal(const Scene& s, int32_t depthKind, const std::vector<uint16_t>& samples16 = {},
                     bool wrap360 = false) {
    FinalResult result;
    const ToneMapSettings settings = ChainSettings(depthKind, wrap360);
    DocumentPlan plan;
    EXPECT_TRUE(PlanDocument(s.width, s.height, settings, plan));
    EXPECT_TRUE(PlanIsUsable(plan.plan));
    const void* samples =
        depthKind == kDepthFloat32 ? static_cast<const void*>(s.rgb.data()) : samples16.data();
    // One spare sample at the end shows that nothing is written past the image.
    const size_t samplesOut = size_t(s.width) * s.height * 3;
    result.outFloat.assign(samplesOut + 1, -1.0f);
    result.out16.assign(samplesOut + 1, 65535);
    void* out = depthKind == kDepthFloat32 ? static_cast<void*>(result.outFloat.data())
                                           : static_cast<void*>(result.out16.data());
    chaintest::VectorCaller caller;
    const ImageSamples in{static_cast<DepthKind>(depthKind), s.width, s.height, 3, samples};
    const ToneMapStatus status = ToneMapDocument(plan, in, settings, out, caller);
    EXPECT_EQ(caller.held, 0);
    result.status = status == ToneMapStatus::kOk ? 0 : -1;
    return result;
}

struct PreviewResult {
    int32_t status = 0;
    int32_t width, height;
    std::vector<uint8_t> pixels;
    std::vector<int32_t> histogram;
};

// The preview chain at a reduced size.
PreviewResult RunPreviewChain(const Scene& s, int32_t previewWidth, int32_t previewHeight) {
    PreviewResult result;
    result.width = previewWidth;
    result.height = previewHeight;
    const ToneMapSettings settings = ChainSettings(kDepthFloat32);
    PyramidPlan plan{};
    EXPECT_TRUE(PlanPreview(s.width, s.height, previewWidth, previewHeight, settings, plan));
    chaintest::PreviewWork work;
    result.pixels.assign(size_t(previewWidth) * previewHeight * 3, 0xA5);
    result.histogram.assign(256, -1);
    const ImageSamples in{kDepthFloat32, s.width, s.height, 3, s.rgb.data()};
    const PreviewBuffers buffers{work.a.data(), work.b.data(), work.c.data(), result.pixels.data(),
                                 result.histogram.data()};
    result.status =
        ToneMapPreview(plan, in, previewWidth, previewHeight, settings, buffers) == ToneMapStatus::kOk ? 0
                                                                                                       : -1;
    return result;
}

// Display-referred luminance (0..1) of an output pixel.
double DisplayLum(const FinalResult& r, int32_t depthKind, int32_t width, int32_t x, int32_t y) {
    const size_t i = (size_t(y) * width + x) * 3;
    if (depthKind == kDepthFloat32) {
        const double lin = 0.2126 * r.outFloat[i] + 0.7152 * r.outFloat[i + 1] + 0.0722 * r.outFloat[i + 2];
        return std::pow(lin, 1.0 / 2.2);
    }
    return (0.2126 * r.out16[i] + 0.7152 * r.out16[i + 1] + 0.0722 * r.out16[i + 2]) / 32768.0;
}

template <typename Pred>
double MeanDisplayLum(const FinalResult& r, int32_t depthKind, int32_t width, int32_t height, Pred inside) {
    double sum = 0.0;
    int64_t n = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            if (!inside(x, y)) continue;
            sum += DisplayLum(r, depthKind, width, x, y);
            ++n;
        }
    }
    return n ? sum / n : 0.0;
}

void ExpectOutputInRange(const FinalResult& r, int32_t depthKind) {
    ASSERT_GE(r.status, 0);
    const size_t n = r.outFloat.size() - 1;
    for (size_t i = 0; i < n; ++i) {
        if (depthKind == kDepthFloat32) {
            ASSERT_TRUE(r.outFloat[i] >= 0.0f && r.outFloat[i] <= 1.0f) << i << " " << r.outFloat[i];
        } else {
            ASSERT_LE(r.out16[i], 32768) << i;
        }
    }
    EXPECT_EQ(r.outFloat[n], -1.0f);
    EXPECT_EQ(r.out16[n], 65535);
}

// The dark panelling's stripes: mean display luminance of the crests over that of the troughs.
double PanelStripeContrast(const FinalResult& r, int32_t depthKind) {
    auto phase = [](int32_t x) { return std::sin(2.0 * kPi * x / 8.0); };
    const auto inPanel = [](int32_t x, int32_t y) { return x >= 14 && x < 96 && y >= 30 && y < 130; };
    const double crests = MeanDisplayLum(
        r, depthKind, 200, 150, [&](int32_t x, int32_t y) { return inPanel(x, y) && phase(x) > 0.7; });
    const double troughs = MeanDisplayLum(
        r, depthKind, 200, 150, [&](int32_t x, int32_t y) { return inPanel(x, y) && phase(x) < -0.7; });
    return crests / troughs;
}

const auto kGlass = [](int32_t x, int32_t y) {
    return x >= 124 && x < 176 && y >= 34 && y < 96 && !(x >= 146 && x < 154) && !(y >= 61 && y < 69);
};
const auto kBar = [](int32_t x, int32_t y) { return x >= 149 && x < 151 && y >= 36 && y < 60; };
const auto kRoom = [](int32_t x, int32_t y) { return x >= 14 && x < 96 && y >= 30 && y < 130; };

TEST(PipelineSynthetic, WindowInADarkRoomKeepsTheRoomVisibleAndTextured) {
    const Scene scene = WindowScene(false);
    struct Case {
        int32_t depthKind;
        float exposure;  // 16-bit documents hold the scene divided by this
    } cases[] = {{kDepthFloat32, 1.0f}, {kDepth16, 44.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depthKind);
        const std::vector<uint16_t> samples =
            c.depthKind == kDepth16 ? Encode16(scene, c.exposure) : std::vector<uint16_t>{};
        const FinalResult r = RunFinal(scene, c.depthKind, samples);
        ExpectOutputInRange(r, c.depthKind);
        const double room = MeanDisplayLum(r, c.depthKind, 200, 150, kRoom);
        const double glass = MeanDisplayLum(r, c.depthKind, 200, 150, kGlass);
        const double bar = MeanDisplayLum(r, c.depthKind, 200, 150, kBar);
        // The room, 2000 times darker than the sky, is lifted well off black; the sky stays the brightest.
        EXPECT_GT(room, 0.12) << "room " << room;
        EXPECT_GT(glass, room + 0.2) << "glass " << glass << " room " << room;
        // The window's cross-bar stays visibly darker than the glass around it.
        EXPECT_LT(bar, glass - 0.1) << "bar " << bar << " glass " << glass;
        // The panelling's stripes (3:1 in the scene) keep a clearly visible contrast; without the local
        // (solved) term only the global curve's share would remain, about 1.03.
        EXPECT_GT(PanelStripeContrast(r, c.depthKind), 1.1);
    }
}

TEST(PipelineSynthetic, SunOnASkyGradientKeepsItsTonalOrder) {
    const Scene scene = SunScene();
    const FinalResult r = RunFinal(scene, kDepthFloat32);
    ExpectOutputInRange(r, kDepthFloat32);
    // Down a column far from the sun the sky brightens monotonically towards the horizon.
    for (int32_t x : {20, 60, 100}) {
        double previous = 0.0;
        for (int32_t y = 4; y < 104; ++y) {
            const double lum = DisplayLum(r, kDepthFloat32, 200, x, y);
            EXPECT_GE(lum, previous - 1e-3) << "column " << x << " row " << y;
            previous = lum;
        }
        EXPECT_GT(DisplayLum(r, kDepthFloat32, 200, x, 100), DisplayLum(r, kDepthFloat32, 200, x, 8) + 0.02);
    }
    const double sun = DisplayLum(r, kDepthFloat32, 200, 150, 30);
    const double sky =
        MeanDisplayLum(r, kDepthFloat32, 200, 150, [](int32_t x, int32_t y) { return x < 100 && y < 100; });
    const double ground =
        MeanDisplayLum(r, kDepthFloat32, 200, 150, [](int32_t, int32_t y) { return y >= 115; });
    EXPECT_GT(sun, sky);
    EXPECT_GT(sky, ground);
    EXPECT_GT(ground, 0.05);  // the ground, 40 000 times darker than the sun, does not go black
}

TEST(PipelineSynthetic, SmoothRampStaysMonotone) {
    const Scene scene = RampScene();
    for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
        SCOPED_TRACE(kind);
        const std::vector<uint16_t> samples =
            kind == kDepth16 ? Encode16(scene, 10.0f) : std::vector<uint16_t>{};
        const FinalResult r = RunFinal(scene, kind, samples);
        ExpectOutputInRange(r, kind);
        for (int32_t y : {0, 75, 149}) {
            double previous = -1.0;
            for (int32_t x = 0; x < 200; ++x) {
                const double lum = DisplayLum(r, kind, 200, x, y);
                EXPECT_GE(lum, previous - 1e-4) << "row " << y << " column " << x;
                previous = std::max(previous, lum);
            }
        }
        EXPECT_GT(DisplayLum(r, kind, 200, 190, 75), DisplayLum(r, kind, 200, 10, 75) + 0.3);
    }
}

TEST(PipelineSynthetic, GreyInputStaysGrey) {
    const Scene scenes[] = {WindowScene(true), RampScene()};
    for (const Scene& scene : scenes) {
        for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
            const std::vector<uint16_t> samples =
                kind == kDepth16 ? Encode16(scene, 44.0f) : std::vector<uint16_t>{};
            const FinalResult r = RunFinal(scene, kind, samples);
            ASSERT_GE(r.status, 0);
            for (size_t i = 0; i + 3 <= r.outFloat.size() - 1; i += 3) {
                if (kind == kDepthFloat32) {
                    ASSERT_EQ(r.outFloat[i], r.outFloat[i + 1]) << i / 3;
                    ASSERT_EQ(r.outFloat[i], r.outFloat[i + 2]) << i / 3;
                } else {
                    ASSERT_EQ(r.out16[i], r.out16[i + 1]) << i / 3;
                    ASSERT_EQ(r.out16[i], r.out16[i + 2]) << i / 3;
                }
            }
        }
    }
}

// A 360-degree run: margins on both sides for the solver, output only for the document's columns.
TEST(PipelineSynthetic, PanoramaRunWritesOnlyTheImage) {
    const FinalResult r = RunFinal(SunScene(), kDepthFloat32, {}, true);
    ExpectOutputInRange(r, kDepthFloat32);
    EXPECT_GT(PanelStripeContrast(RunFinal(WindowScene(false), kDepthFloat32, {}, true), kDepthFloat32), 1.1);
}

// The dialog's preview of the window scene shows the same picture as the final image, in bytes.
TEST(PipelineSynthetic, PreviewShowsTheSamePicture) {
    const Scene scene = WindowScene(false);
    const PreviewResult p = RunPreviewChain(scene, 100, 75);
    ASSERT_GE(p.status, 0);
    EXPECT_EQ(std::accumulate(p.histogram.begin(), p.histogram.end(), 0), 100 * 75);
    const size_t plane = size_t(p.width) * p.height;
    // Preview pixel (x, y) shows source pixel (2x, 2y); its bytes are linear light, as the final's samples.
    auto previewLum = [&](auto inside) {
        double sum = 0.0;
        int n = 0;
        for (int32_t y = 0; y < p.height; ++y) {
            for (int32_t x = 0; x < p.width; ++x) {
                if (!inside(2 * x, 2 * y)) continue;
                const size_t i = size_t(y) * p.width + x;
                const double lin =
                    (0.2126 * p.pixels[i] + 0.7152 * p.pixels[plane + i] + 0.0722 * p.pixels[2 * plane + i]) /
                    255.0;
                sum += std::pow(lin, 1.0 / 2.2);
                ++n;
            }
        }
        return sum / n;
    };
    const FinalResult r = RunFinal(scene, kDepthFloat32);
    const double room = MeanDisplayLum(r, kDepthFloat32, 200, 150, kRoom);
    const double glass = MeanDisplayLum(r, kDepthFloat32, 200, 150, kGlass);
    // The preview compresses a quarter of the pixels with a shallower pyramid, so it is an approximation:
    // the same regions, in the same order, at roughly the same brightness.
    EXPECT_NEAR(previewLum(kRoom), room, 0.4 * room);
    EXPECT_NEAR(previewLum(kGlass), glass, 0.4 * glass);
    EXPECT_GT(previewLum(kGlass), previewLum(kRoom) + 0.2);
}

}  // namespace

namespace {

// Scenes drawn in coordinates of the unit square, so that one scene can be made at any size.
Scene SunsetAt(int32_t w, int32_t h) {
    Scene s(w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h;
            const double du = (u - 0.7) * 2.0, dv = v - 0.3;
            if (du * du + dv * dv <= 0.0004) {
                s.Set(x, y, 20000.0f, 1.0f, 0.9f, 0.7f);
            } else if (v < 0.7) {
                s.Set(x, y, float(2.0 + 6.0 * v + 3.0 * std::exp(-30.0 * (du * du + dv * dv))), 1.1f, 0.9f,
                      0.8f);
            } else {
                const float grass = 1.0f + 0.4f * float(std::sin(u * 300.0) * std::cos(v * 230.0));
                s.Set(x, y, 0.04f * grass, 0.5f, 0.6f, 0.3f);
            }
        }
    }
    return s;
}

// A dim room with panelling and a lamp, a window onto a bright sky.
Scene RoomAt(int32_t w, int32_t h) {
    Scene s(w, h);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h;
            const bool window = u >= 0.6 && u < 0.9 && v >= 0.2 && v < 0.65;
            const double lu = (u - 0.25) * 2.0, lv = v - 0.35;
            if (window) {
                s.Set(x, y, float(30.0 + 10.0 * v), 0.8f, 1.0f, 1.3f);
            } else if (lu * lu + lv * lv < 0.002) {
                s.Set(x, y, 300.0f, 1.3f, 1.0f, 0.6f);
            } else {
                const float stripe = float(std::sin(2.0 * kPi * u * 120.0));
                s.Set(x, y, float(0.02 * (1.0 + 0.4 * stripe) + 0.05 * std::exp(-8.0 * (lu * lu + lv * lv))),
                      1.2f, 1.0f, 0.7f);
            }
        }
    }
    return s;
}

uint8_t DisplayByte(double linear) {
    if (!(linear > 0.0)) return 0;
    if (linear >= 1.0) return 255;
    return static_cast<uint8_t>(std::pow(linear, 1.0 / 2.2) * 255.0 + 0.5);
}

// Mean display value (0..255) of the final float image reduced to pw x ph by averaging each preview pixel's
// source area in linear light.
double ReducedMeanDisplay(const FinalResult& r, int32_t w, int32_t h, int32_t pw, int32_t ph) {
    double total = 0.0;
    for (int32_t y = 0; y < ph; ++y) {
        const int64_t y0 = int64_t{y} * h / ph, y1 = std::max(y0 + 1, int64_t{y + 1} * h / ph);
        for (int32_t x = 0; x < pw; ++x) {
            const int64_t x0 = int64_t{x} * w / pw, x1 = std::max(x0 + 1, int64_t{x + 1} * w / pw);
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (int64_t sy = y0; sy < y1; ++sy)
                    for (int64_t sx = x0; sx < x1; ++sx) sum += r.outFloat[size_t(sy * w + sx) * 3 + c];
                total += DisplayByte(sum / double((y1 - y0) * (x1 - x0)));
            }
        }
    }
    return total / (3.0 * pw * ph);
}

// Mean display value of a float document's preview: its bytes are linear, shown through 1/2.2.
double PreviewMeanDisplay(const PreviewResult& p) {
    double total = 0.0;
    for (uint8_t b : p.pixels) total += DisplayByte(b / 255.0);
    return total / double(p.pixels.size());
}

}  // namespace

// The approximate preview's brightness follows the result it stands for. Planned from its own size alone,
// it compressed the scales the full run leaves alone: 17/255 too bright on the sunset at 400, 14 to 28/255
// too dark on the room. The bound is what the approximation holds on these scenes (three octaves down, the
// sunset is still 9/255 too bright), not the dialog's target of 2/255.
TEST(PipelineSynthetic, PreviewBrightnessFollowsTheReducedResult) {
    struct Case {
        const char* name;
        Scene (*make)(int32_t, int32_t);
        int32_t previewWidth;  // of a 1600 x 800 document: two or three octaves below it
    };
    const Case cases[] = {
        {"sunset", SunsetAt, 400}, {"room", RoomAt, 200}, {"room", RoomAt, 210}, {"room", RoomAt, 400}};
    constexpr int32_t w = 1600, h = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.previewWidth));
        const Scene s = c.make(w, h);
        const FinalResult r = RunFinal(s, kDepthFloat32);
        ASSERT_EQ(r.status, 0);
        const int32_t pw = c.previewWidth, ph = pw / 2;
        const PreviewResult p = RunPreviewChain(s, pw, ph);
        ASSERT_EQ(p.status, 0);
        EXPECT_NEAR(PreviewMeanDisplay(p), ReducedMeanDisplay(r, w, h, pw, ph), 8.0);
    }
}
