// The per-pixel rule of both renderers: constants, ramps, white point, reconstruction and conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/render_pixel.h"
#include "tests/engine/render_test_support.h"

namespace {

// Checks the arithmetic that turns one source pixel and its solved value into output. Settings and
// luminance statistics are first reduced to constants, then to a rule that holds those constants
// and the weight ramps; ReconstructPixel applies the rule and returns either a black flag or three
// unclamped channels. ConvertChannel and DisplayValue then take a channel to its stored or
// displayed form. Every test builds its own settings and statistics, so none depends on another
// having run. Exact comparisons mark places where a step has to drop out completely, and
// tolerances mark places where rounding is expected.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Fixes the target and depth to the final float image, so output is scaled to 1 and the
// depth-dependent weights of the previews stay out of the reconstruction tests.
PixelRule FloatRule(const RenderSettings& s, const LuminanceStats& st = TypicalStats()) {
    return MakePixelRule(RenderTarget::kFinal, kDepthFloat32, s, st);
}

// x is a double, so the Horner steps run in double and the result is rounded to float only once,
// on return.
float PolyValue(const RampCubic& k, double x) {
    return float(((k.k3 * x + k.k2) * x + k.k1) * x + k.k0);
}
// First derivative of the same cubic, 3 k3 x^2 + 2 k2 x + k1, used to check that the ramp starts
// flat.
float PolySlope(const RampCubic& k, double x) {
    return float((3 * k.k3 * x + 2 * k.k2) * x + k.k1);
}

TEST(SolveRampCubic, FlatAtTheStartAndInflectedAtTheMiddle) {
    struct Case {
        float x0, y0, xm, ym;
    } cases[] = {{6.0f, 0.0f, 6.5f, 0.5f},
                 {2.0f, 1.0f, 3.0f, 0.5f},
                 {9.9f, 1.0f, 9.25f, 0.5f},
                 {4.6f, -0.3f, 5.6f, -0.15f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0 << " -> " << c.xm);
        const RampCubic k = SolveRampCubic(c.x0, c.y0, c.xm, c.ym);
        // The tolerance has to allow for large terms that cancel. For the first case the exact
        // coefficients are -2, 39, -252 and 540, so at x = 6 the sum is -432 + 1404 - 1512 + 540 =
        // 0, and a small relative error in any coefficient shows up in the result.
        EXPECT_NEAR(PolyValue(k, c.x0), c.y0, 2e-3);
        EXPECT_NEAR(PolySlope(k, c.x0), 0.0, 2e-3);
        EXPECT_NEAR(PolyValue(k, c.xm), c.ym, 2e-3);
        // The two halves of the second derivative cancel as well, -78 against +78 in the first
        // case, so the allowance grows with k2; the added 1e-6 keeps it above zero when k2 is
        // tiny.
        EXPECT_NEAR(6 * k.k3 * c.xm + 2 * k.k2, 0.0, 1e-3 * std::fabs(k.k2) + 1e-6);  // inflection
        // Symmetric about the middle: it reaches 2 ym - y0 flat at 2 xm - x0.
        EXPECT_NEAR(PolyValue(k, 2.0 * c.xm - c.x0), 2 * c.ym - c.y0, 5e-3);
    }
}

// With x0 equal to xm there is no interval to fit, although the two heights differ. The exact
// comparisons with 0 also reject a NaN or infinity from dividing by the zero width.
TEST(SolveRampCubic, ZeroWidthGivesZeroCoefficients) {
    const RampCubic k = SolveRampCubic(7.0f, 1.0f, 7.0f, 0.5f);
    EXPECT_EQ(k.k3, 0.0f);
    EXPECT_EQ(k.k2, 0.0f);
    EXPECT_EQ(k.k1, 0.0f);
    EXPECT_EQ(k.k0, 0.0f);
}

TEST(DaylightWhitePoint, ScaleFactorsAtTheEndsOfTheTemperatureRange) {
    struct Case {
        int32_t colorTemperature;
        // A positive temperature raises the X factor and lowers the Z factor, which strengthens
        // red against blue. The reconstruction test for colour temperature checks the same
        // direction on actual pixels.
        float scaleX, scaleZ;
    } cases[] = {{10, 1.0537f, 0.5390f}, {-10, 1.0021f, 1.2812f}};
    for (const Case& c : cases) {
        RenderSettings s = DefaultRenderSettings();
        s.colorTemperature = c.colorTemperature;
        const RenderConstants k =
            ComputeRenderConstants(RenderTarget::kFinal, kDepthFloat32, s, TypicalStats());
        EXPECT_NEAR(k.whiteScaleX, c.scaleX, 1e-4) << c.colorTemperature;
        EXPECT_NEAR(k.whiteScaleZ, c.scaleZ, 1e-4) << c.colorTemperature;
    }
    const WhitePointXyz w = DaylightWhitePoint(6500);
    // X and Z are given relative to Y, so Y has to be exactly 1, while the other two are only near
    // the reference values.
    EXPECT_EQ(w.Y, 1.0f);
    EXPECT_NEAR(w.X, 0.950456f, 2e-3);  // close to, but not exactly, the D65 white
    EXPECT_NEAR(w.Z, 1.088754f, 5e-3);
}

TEST(RenderConstants, PointsGammaAndClamps) {
    // The expected clips fit whitePoint / 20000 + 0.001 and blackPoint / 20000, with the points
    // held to 0..200000: 5000 gives 0.25 + 0.001. The exponent fits 2^((50 - gamma) / 50), so 75
    // gives 2^-0.5 = 0.7071. An out-of-range gamma is not moved to the nearest end, as the points
    // are; it falls back to the neutral exponent 1.
    struct Case {
        int32_t whitePoint, blackPoint, gamma;
        float whiteClip, blackClip, toneGamma;
    } cases[] = {
        {5000, 0, 50, 0.251f, 0.0f, 1.0f},            // defaults
        {0, 20000, 0, 0.001f, 1.0f, 2.0f},            // gamma 0 squares
        {200000, 200000, 100, 10.001f, 10.0f, 0.5f},  // ends of the slider ranges
        {-100, -100, -20, 0.001f, 0.0f, 1.0f},        // below range; toneGamma 2^1.4 replaced by 1
        {900000, 900000, 150, 10.001f, 10.0f, 1.0f},  // above range; toneGamma 1/4 replaced by 1
        {5000, 0, 75, 0.251f, 0.0f, 0.70710678f},
    };
    for (const Case& c : cases) {
        RenderSettings s = DefaultRenderSettings();
        s.whitePoint = c.whitePoint;
        s.blackPoint = c.blackPoint;
        s.gamma = c.gamma;
        const RenderConstants k =
            ComputeRenderConstants(RenderTarget::kFinal, kDepthFloat32, s, TypicalStats());
        SCOPED_TRACE(testing::Message() << c.whitePoint << " " << c.blackPoint << " " << c.gamma);
        EXPECT_FLOAT_EQ(k.whiteClip, c.whiteClip);
        EXPECT_FLOAT_EQ(k.blackClip, c.blackClip);
        EXPECT_FLOAT_EQ(k.toneGamma, c.toneGamma);
    }
}

TEST(RenderConstants, StatisticsFallbacksAndDerivedLogs) {
    LuminanceStats st = TypicalStats();
    RenderConstants k =
        ComputeRenderConstants(RenderTarget::kFinal, kDepthFloat32, DefaultRenderSettings(), st);
    // Worked values for the typical statistics (maximum 20000, minimum 10, mean 1000, maximum ratio 20):
    // ln 20000, ln 10, 0.4 x ln(20000 / 800) and ln 10 / ln 21.
    EXPECT_FLOAT_EQ(k.lnMax, 9.9034876f);
    EXPECT_FLOAT_EQ(k.lnMin, 2.3025851f);
    EXPECT_FLOAT_EQ(k.rampWidth, 1.2875503f);
    EXPECT_FLOAT_EQ(k.globalScale, 0.75630420f);
    EXPECT_FLOAT_EQ(k.invMaxRatio, 0.05f);
    EXPECT_EQ(k.meanLum, 1000.0f);
    // Zero statistics would lead to divisions by zero: 1 / maxRatio, and ln 10 / ln(maxRatio + 1)
    // with ln 1 = 0. Each affected constant must become 1 instead, so that later steps stay
    // finite.
    st.meanLuminance = 0.0f;
    st.maxRatio = 0.0f;
    k = ComputeRenderConstants(RenderTarget::kFinal, kDepthFloat32, DefaultRenderSettings(), st);
    EXPECT_EQ(k.meanLum, 1.0f);
    EXPECT_EQ(k.globalScale, 1.0f);
    EXPECT_EQ(k.invMaxRatio, 1.0f);
}

TEST(RenderConstants, GlobalWeightAndOutputScaleOfEachRenderer) {
    // For the final image, and for the float preview from strength 1 up, the weight is 0.9 x (1 -
    // strength / 100): strength 70 gives 0.27. The 16-bit preview follows two slopes, and the
    // cases 40 and 41 stand on either side of the bend: the weight falls by about 0.0076 per step
    // below it and 0.0051 above. The output scale depends on the depth only for the final image; a
    // preview has 255 throughout.
    struct Case {
        RenderTarget target;
        int32_t depthKind, strength;
        float globalWeight, outputMax;
    } cases[] = {
        {RenderTarget::kFinal, kDepthFloat32, 0, 0.9f, 1.0f},
        {RenderTarget::kFinal, kDepthFloat32, 70, 0.27f, 1.0f},
        {RenderTarget::kFinal, kDepth16, 40, 0.54f, 32768.0f},
        {RenderTarget::kFinal, kDepth16, 100, 0.0f, 32768.0f},
        {RenderTarget::kPreview, kDepthFloat32, 0, 0.891f, 255.0f},  // strength 0 is rendered as 1
        {RenderTarget::kPreview, kDepthFloat32, 100, 0.0f, 255.0f},
        {RenderTarget::kPreview, kDepth16, 40, 0.456f, 255.0f},
        {RenderTarget::kPreview, kDepth16, 41, 0.45084f, 255.0f},
        {RenderTarget::kPreview, kDepth16, 100, 0.14994f, 255.0f},  // still about 15 % global
        {RenderTarget::kPreview, kDepth16, 0, 0.7524f, 255.0f},
        {RenderTarget::kPreview, kDepth8, 100, 0.14994f, 255.0f},
        {RenderTarget::kPreview, 3, 70, 0.0f, 255.0f},
    };
    for (const Case& c : cases) {
        RenderSettings s = DefaultRenderSettings();
        s.strength = c.strength;
        const RenderConstants k = ComputeRenderConstants(c.target, c.depthKind, s, TypicalStats());
        SCOPED_TRACE(testing::Message()
                     << int(c.target) << " kind " << c.depthKind << " strength " << c.strength);
        EXPECT_NEAR(k.globalWeight, c.globalWeight, 1e-6);
        // The two weights have to add up to 1, or the blend would brighten or darken the image.
        // The complement is taken in double and rounded once.
        EXPECT_FLOAT_EQ(k.localWeight, float(1.0 - k.globalWeight));
        EXPECT_EQ(k.outputMax, c.outputMax);
    }
}

TEST(ToneRamp, WeightRampsRiseAndFallSmoothlyBetweenTheirEnds) {
    RenderSettings s = DefaultRenderSettings();
    s.highlightsSmoothing = 60;
    s.shadowsSmoothing = 40;
    s.shadowsClipping = 80;
    const PixelRule rule = FloatRule(s);
    struct Case {
        const ToneRamp* ramp;
        bool rising;
    } cases[] = {{&rule.highlightsRamp, true}, {&rule.shadowsRamp, false}, {&rule.clippingRamp, false}};
    for (const Case& c : cases) {
        const ToneRamp& r = *c.ramp;
        ASSERT_LT(r.x0, r.x1);
        // Starts at the value the weight has before the ramp begins, so the first sample is also
        // held to the monotonic rule.
        float previous = c.rising ? 0.0f : 1.0f;
        for (int i = 0; i <= 200; ++i) {
            // Sweeps from 0.2 before x0 to 0.2 past x1 in 200 steps, so the flat parts outside the
            // cubic and the joins at both ends are covered as well.
            render_detail::RampArgument arg{float(r.x0 - 0.2 + (r.x1 - r.x0 + 0.4) * i / 200.0)};
            if (!c.rising && arg.x >= r.x1) break;  // the falling ramps are not applied from x1 on
            const float w =
                c.rising ? render_detail::RisingWeight(r, arg) : render_detail::FallingWeight(r, arg);
            ASSERT_GE(w, 0.0f);
            ASSERT_LE(w, 1.0f);
            if (c.rising) {
                // The slack of 1e-6 lets rounding in the cubic make a tiny backward step without
                // hiding a real dip.
                EXPECT_GE(w, previous - 1e-6f) << arg.x;
            } else {
                EXPECT_LE(w, previous + 1e-6f) << arg.x;
            }
            previous = w;
        }
        // The cubic is symmetric about xm, so rising and falling ramps alike must be at half
        // weight there.
        render_detail::RampArgument middle{r.xm};
        const float atMiddle =
            c.rising ? render_detail::RisingWeight(r, middle) : render_detail::FallingWeight(r, middle);
        EXPECT_NEAR(atMiddle, 0.5f, 1e-4);
    }
    // The highlights ramp starts at lnMax - 0.6 (lnMax - logMidTone) and is one rampWidth wide.
    const float lnMax = rule.constants.lnMax;
    EXPECT_FLOAT_EQ(rule.highlightsRamp.x0, float(lnMax - 0.6 * (lnMax - TypicalStats().logMidTone)));
    // The ends are floats several times larger than their difference, so subtracting them loses
    // digits; hence an absolute tolerance instead of a comparison in float steps.
    EXPECT_NEAR(rule.highlightsRamp.x1 - rule.highlightsRamp.x0, rule.constants.rampWidth, 1e-5);
}

struct Rgb {
    float r, g, b;
};

TEST(ReconstructPixel, NonPositiveOrNonFiniteLuminanceIsBlack) {
    // Switches on smoothing, clipping, white balance and a saturation offset together, to show
    // that a pixel without usable luminance stays black whichever steps are active.
    RenderSettings busy = DefaultRenderSettings();
    busy.highlightsSmoothing = 50;
    busy.shadowsClipping = 50;
    busy.colorTemperature = 4;
    busy.saturationShadows = -6;
    const RenderSettings settings[] = {DefaultRenderSettings(), PassThroughSettings(), busy};
    // Each pixel spoils the luminance differently. The second has Y = -0.0213 + 0.0072 + 0.0007,
    // which is below 0 although two channels are positive; infinities of opposite sign add up to
    // NaN; 1e35 is finite until float samples are scaled.
    const Rgb pixels[] = {{0, 0, 0},        {-0.1f, 0.01f, 0.01f}, {kNaN, 0.5f, 0.5f},   {0.5f, 0.5f, kInf},
                          {kInf, -kInf, 1}, {-kInf, 0, 0},         {1e35f, 1e35f, 1e35f}};
    for (const RenderSettings& s : settings) {
        for (int32_t kind : {int32_t{kDepthFloat32}, int32_t{kDepth16}}) {
            const PixelRule rule = MakePixelRule(RenderTarget::kFinal, kind, s, TypicalStats());
            for (const Rgb& p : pixels) {
                // Float samples are scaled by 32768 before the logarithm, so 1e35 becomes about
                // 3.3e39, above the float maximum of about 3.4e38, and turns infinite.
                if (kind == kDepth16 && p.r == 1e35f) continue;  // finite for 16-bit: no scaling
                // The solved value is a normal 0.5, so the black flag can come only from the
                // source pixel.
                const ReconstructedPixel px = ReconstructPixel(rule, p.r, p.g, p.b, 0.5f);
                EXPECT_TRUE(px.black) << p.r << " " << p.g << " " << p.b << " kind " << kind;
            }
        }
    }
}

TEST(ReconstructPixel, FullStrengthWithoutSmoothingReturnsTheSolvedValue) {
    // Statistics under which the global curve is NaN for bright pixels (rho overflows): it must not be
    // evaluated at all.
    LuminanceStats odd{};
    odd.meanLuminance = 1e-30f;
    odd.maxRatio = 1.0f;
    odd.minLuminance = 1.0f;
    // Includes 0 and values above 1: reconstruction must not clamp, since that is left to the
    // conversion afterwards.
    for (float v : {0.0f, 0.125f, 0.73f, 1.0f, 3.5f}) {
        for (float grey : {0.001f, 0.2f, 4.0f, 2e4f}) {
            for (const LuminanceStats& st : {TypicalStats(), odd}) {
                const ReconstructedPixel px =
                    ReconstructPixel(FloatRule(PassThroughSettings(), st), grey, grey, grey, v);
                ASSERT_FALSE(px.black);
                // Equality must be exact. Blending with a global weight of 0 would not be enough
                // for the odd statistics, because 0 x NaN is NaN; the curve has to be skipped.
                EXPECT_EQ(px.r, v);
                EXPECT_EQ(px.g, v);
                EXPECT_EQ(px.b, v);
            }
        }
    }
}

// A grey pixel has channel ratios of 1, so its output is the shaped luminance alone. The settings
// 0, 50 and 100 mean exponents 2, 1 and 0.5, which take 0.5 to 0.25, 0.5 and 0.7071.
TEST(ReconstructPixel, ToneGammaShapesTheLuminance) {
    struct Case {
        int32_t gamma;
        float expected;
    } cases[] = {{0, 0.25f}, {50, 0.5f}, {100, 0.70710678f}};
    for (const Case& c : cases) {
        RenderSettings s = PassThroughSettings();
        s.gamma = c.gamma;
        const ReconstructedPixel px = ReconstructPixel(FloatRule(s), 0.3f, 0.3f, 0.3f, 0.5f);
        EXPECT_FLOAT_EQ(px.g, c.expected) << c.gamma;
    }
}

TEST(ReconstructPixel, GreyStaysGreyForAnySaturation) {
    const int32_t saturations[] = {0, 46, 100};
    const int32_t deltas[] = {-10, -3, 0, 7, 10};
    const float greys[] = {0.0005f, 0.01f, 0.03f, 0.1f, 0.5f, 2.0f};  // below shadow .. above highlight tone
    for (int32_t sat : saturations) {
        for (int32_t d : deltas) {
            RenderSettings s = DefaultRenderSettings();
            s.colorSaturation = sat;
            s.saturationHighlights = d;
            // The two offsets have opposite signs, so the saturation exponent moves in opposite
            // directions at the bright and dark ends and the greys meet different exponents.
            s.saturationShadows = -d;
            const PixelRule rule = FloatRule(s);
            for (float grey : greys) {
                const ReconstructedPixel px = ReconstructPixel(rule, grey, grey, grey, 0.4f);
                ASSERT_FALSE(px.black);
                // Equal inputs go through equal arithmetic in each channel, so even the last bit
                // must match. This holds only while the white balance is skipped, as it separates
                // red from blue.
                EXPECT_EQ(px.r, px.g) << sat << " " << d << " " << grey;
                EXPECT_EQ(px.b, px.g) << sat << " " << d << " " << grey;
                EXPECT_TRUE(std::isfinite(px.g));
            }
        }
    }
}

TEST(ReconstructPixel, SaturationZeroGivesGrey) {
    RenderSettings s = PassThroughSettings();
    // Saturation 0 gives the exponent 0, and any ratio to the power 0 is 1. The pixels with a zero
    // channel rely on pow(0, 0) being 1 as well.
    s.colorSaturation = 0;
    const Rgb pixels[] = {{0.8f, 0.1f, 0.05f}, {0.0f, 0.3f, 0.9f}, {0.02f, 0.001f, 0.0f}};
    for (const Rgb& p : pixels) {
        const ReconstructedPixel px = ReconstructPixel(FloatRule(s), p.r, p.g, p.b, 0.6f);
        EXPECT_EQ(px.r, 0.6f);
        EXPECT_EQ(px.g, 0.6f);
        EXPECT_EQ(px.b, 0.6f);
    }
}

// saturationHighlights / saturationShadows at +-10 push the exponent to 1 or 0 beyond their tone.
TEST(ReconstructPixel, SaturationRampsReachTheirEndsAtTheirTones) {
    const LuminanceStats st = TypicalStats();
    const Rgb colour{0.6f, 0.25f, 0.1f};
    const float y = float(0.2126 * colour.r + 0.7152 * colour.g + 0.0722 * colour.b);
    for (float scale : {1.0f, 3.0f, 0.004f}) {
        const Rgb p{colour.r * scale, colour.g * scale, colour.b * scale};
        const float x = FloatLogLuminance(p.r, p.g, p.b);
        // The two larger scales test the highlight offset and 0.004 tests the shadow offset; the
        // asserts below confirm that the pixel really lies on the intended side of the tone.
        const bool highlight = scale != 0.004f;
        LuminanceStats atTone = st;
        // The first scale puts the tone exactly at the pixel ("at"), the second leaves the pixel above it.
        if (highlight && scale == 1.0f) atTone.logHighlightTone = x;
        if (highlight) {
            ASSERT_GE(x, atTone.logHighlightTone);
        } else {
            ASSERT_LE(x, atTone.logShadowTone);
        }
        for (int32_t setting : {10, -10}) {
            RenderSettings s = PassThroughSettings();
            (highlight ? s.saturationHighlights : s.saturationShadows) = setting;
            const ReconstructedPixel px = ReconstructPixel(FloatRule(s, atTone), p.r, p.g, p.b, 0.5f);
            SCOPED_TRACE(testing::Message() << "scale " << scale << " setting " << setting);
            if (setting > 0) {  // exponent 1: the channel ratios survive unchanged
                // The expected value uses the unscaled colour because a common factor cancels in
                // channel / Y. With Y = 0.31358, red gives 0.6 / 0.31358 x 0.5 = 0.957 at every
                // scale.
                EXPECT_NEAR(px.r, colour.r / y * 0.5f, 1e-5);
                EXPECT_NEAR(px.b, colour.b / y * 0.5f, 1e-5);
            } else {  // exponent 0: grey
                EXPECT_NEAR(px.r, 0.5f, 1e-5);
                EXPECT_NEAR(px.b, 0.5f, 1e-5);
            }
        }
    }
}

TEST(ReconstructPixel, ColourTemperatureZeroSkipsTheWhiteBalance) {
    const Rgb colour{0.5f, 0.2f, 0.1f};
    const float y = float(0.2126 * colour.r + 0.7152 * colour.g + 0.0722 * colour.b);
    RenderSettings s = PassThroughSettings();
    s.colorSaturation = 100;
    ReconstructedPixel px = ReconstructPixel(FloatRule(s), colour.r, colour.g, colour.b, 0.5f);
    // The expectation divides in double and rounds once at the end. A conversion to another colour
    // space and back, even with factors of 1, could change the last bits and fail the exact
    // comparison.
    EXPECT_EQ(px.r, float(colour.r / double(y) * 0.5f));
    EXPECT_EQ(px.b, float(colour.b / double(y) * 0.5f));
    // Any other value converts, even where the scale factors are near 1; warmer raises red over blue.
    struct Case {
        int32_t colorTemperature;
        bool warmer;
    } cases[] = {{1, true}, {10, true}, {-1, false}, {-10, false}};
    for (const Case& c : cases) {
        s.colorTemperature = c.colorTemperature;
        // Uses a grey pixel, so any difference between red and blue can come only from the white
        // balance.
        px = ReconstructPixel(FloatRule(s), 0.3f, 0.3f, 0.3f, 0.5f);
        SCOPED_TRACE(c.colorTemperature);
        EXPECT_NE(px.r, px.b);
        EXPECT_EQ(px.r > px.b, c.warmer);
    }
}

// A slightly negative channel (common in float photos) must not turn into NaN through a negative ratio.
TEST(ReconstructPixel, NegativeChannelContributesZero) {
    // The pixel (-0.01, 0.5, 0.4) has Y = 0.384, so it is not black and its negative red reaches
    // the power step. A fractional exponent, as at saturation 46, would give NaN there, and
    // exponent 1 would keep a negative value; the other saturations cover exponents 1 and 0.
    struct Case {
        int32_t colorSaturation, colorTemperature;
    } cases[] = {{46, 0}, {100, 0}, {46, 3}, {46, -8}, {0, 0}};
    for (const Case& c : cases) {
        RenderSettings s = PassThroughSettings();
        s.colorSaturation = c.colorSaturation;
        s.colorTemperature = c.colorTemperature;
        const ReconstructedPixel px = ReconstructPixel(FloatRule(s), -0.01f, 0.5f, 0.4f, 0.5f);
        SCOPED_TRACE(testing::Message() << c.colorSaturation << " " << c.colorTemperature);
        ASSERT_FALSE(px.black);
        EXPECT_TRUE(std::isfinite(px.r) && std::isfinite(px.g) && std::isfinite(px.b));
        if (c.colorSaturation == 0) {
            EXPECT_EQ(px.r, 0.5f);  // 0^0 = 1: an exponent of 0 still gives grey
        } else if (c.colorTemperature == 0) {
            EXPECT_EQ(px.r, 0.0f);
        } else {
            // With a white balance, red also takes in parts of green and blue, so it may end above
            // 0 and only its sign can be checked.
            EXPECT_GE(px.r, 0.0f);
        }
        EXPECT_GT(px.g, 0.0f);
    }
}

TEST(ReconstructPixel, SmoothingAndClippingDrawTowardsTheirTargets) {
    // Pixels well inside or outside each ramp; "independent of v" means the global curve or the clip
    // target replaced the solved value completely.
    const float bright = 0.5f;  // above lnMax - rampWidth region start: ln(16384) > hlEnd at 100
    const float dark = 0.01f;   // below logMidTone
    // After scaling by 32768 the three greys have logarithms of about 9.70, 5.79 and 3.49, which
    // places them in the bright, dark and deepest ranges of the ramps.
    const float deep = 0.001f;  // below logMidTone - rampWidth
    struct Case {
        // A pointer to member lets each case raise one setting to 100 while the rest stay at
        // pass-through, so the result shows a single ramp at work.
        int32_t RenderSettings::*setting;
        float grey;
        bool replaced;  // v no longer matters
    } cases[] = {
        {&RenderSettings::highlightsSmoothing, bright, true},
        {&RenderSettings::highlightsSmoothing, dark, false},
        {&RenderSettings::shadowsSmoothing, deep, true},
        {&RenderSettings::shadowsSmoothing, bright, false},
        {&RenderSettings::shadowsClipping, deep, true},
        {&RenderSettings::shadowsClipping, bright, false},
    };
    for (const Case& c : cases) {
        RenderSettings s = PassThroughSettings();
        s.*c.setting = 100;
        const PixelRule rule = FloatRule(s);
        const ReconstructedPixel a = ReconstructPixel(rule, c.grey, c.grey, c.grey, 0.2f);
        const ReconstructedPixel b = ReconstructPixel(rule, c.grey, c.grey, c.grey, 0.9f);
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases) << " grey " << c.grey);
        if (c.replaced) {
            // Two different solved values must give the same bits, which requires the weight of
            // the solved value to be exactly 0 and not merely small.
            EXPECT_EQ(a.g, b.g);
        } else {
            EXPECT_EQ(a.g, 0.2f);
            EXPECT_EQ(b.g, 0.9f);
        }
    }
    // Full clipping pulls the deepest shadows to the fixed low luminance 0.02.
    RenderSettings clip = PassThroughSettings();
    clip.shadowsClipping = 100;
    EXPECT_FLOAT_EQ(ReconstructPixel(FloatRule(clip), deep, deep, deep, 0.7f).g, 0.02f);
    // With both shadow steps at full weight, the result is the mean of the global curve and 0.02.
    RenderSettings shadows = PassThroughSettings();
    shadows.shadowsSmoothing = 100;
    RenderSettings both = shadows;
    both.shadowsClipping = 100;
    // With shadow smoothing alone at full weight the solved 0.7 has no influence, so this reads
    // the global curve directly for use in the expected mean.
    const float global = ReconstructPixel(FloatRule(shadows), deep, deep, deep, 0.7f).g;
    EXPECT_FLOAT_EQ(ReconstructPixel(FloatRule(both), deep, deep, deep, 0.7f).g, (global + 0.02f) * 0.5f);
}

TEST(ConvertChannel, ExponentThenScaleThenClamp) {
    // The exponent applies to the 0..1 value: 0.9^2.2 x 255 is about 202, whereas scaling first
    // would give 229.5^2.2 and end at the cap. Negative and NaN inputs must become 0, since a
    // clamp made of plain comparisons can let NaN through.
    struct Case {
        float q;
        double outputGamma;
        float outputMax, expected;
    } cases[] = {
        {0.5f, 2.2, 1.0f, float(std::pow(0.5, 2.2))},
        {1.2f, 2.2, 1.0f, 1.0f},
        {-0.1f, 2.2, 1.0f, 0.0f},
        {kNaN, 2.2, 1.0f, 0.0f},
        {kInf, 2.2, 1.0f, 1.0f},
        {0.9f, 2.2, 255.0f, float(std::pow(double(0.9f), 2.2) * 255.0)},  // exponent before the scale
        {float(32767.9 / 32768.0), 1.0, 32768.0f, 32767.9f},
        {float(32768.5 / 32768.0), 1.0, 32768.0f, 32768.0f},
        {-3.0f, 1.0, 32768.0f, 0.0f},
        {kNaN, 1.0, 32768.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const float out = ConvertChannel(c.q, c.outputGamma, c.outputMax);
        EXPECT_NEAR(out, c.expected, 1e-3) << c.q << " " << c.outputGamma;
    }
    // What the 16-bit store then truncates.
    EXPECT_EQ(static_cast<uint16_t>(ConvertChannel(float(32767.9 / 32768.0), 1.0, 32768.0f)), 32767);
    // 1.5 x 32768 = 49152 would fit in 16 bits, so the limit of 32768 has to come from the clamp
    // and not from the integer type.
    EXPECT_EQ(static_cast<uint16_t>(ConvertChannel(1.5f, 1.0, 32768.0f)), 32768);
}

TEST(DisplayValues, SaturateInsteadOfOverflowing) {
    // Values are multiplied by 255 and cut towards zero: 0.5 gives 127 and -0.5 gives -127, not
    // -128. Results above 255 are kept, so 2.0 gives 510. Converting an out-of-range float or NaN
    // to an integer is undefined in C++, so these inputs need handling before the cast.
    struct Case {
        float q;
        int32_t display;
    } cases[] = {{0.5f, 127},        {1.0f, 255},         {2.0f, 510},       {-0.5f, -127},
                 {1e12f, INT32_MAX}, {-1e12f, INT32_MIN}, {kInf, INT32_MAX}, {kNaN, 0}};
    for (const Case& c : cases) EXPECT_EQ(DisplayValue(c.q), c.display) << c.q;

    // The expected values fit integer weights of 54, 183 and 19 out of 256: pure green gives 183 x
    // 255 / 256 = 182.3, cut to 182. Three channels of 11730000 add up to about 3.0e9 before the
    // division, so the sum needs more than 32 bits. The result is then limited to 0..255, which
    // makes it usable as a histogram bin.
    struct Lum {
        int32_t r, g, b, expected;
    } lums[] = {{100, 100, 100, 100},
                {255, 0, 0, 53},
                {0, 255, 0, 182},
                {0, 0, 255, 18},
                {300, 300, 300, 255},
                // 183 x 46000 x 255 no longer fits 32 bits; the luminance must still be the cap
                {46000 * 255, 46000 * 255, 46000 * 255, 255},
                {INT32_MAX, INT32_MAX, INT32_MAX, 255},
                {-50, -50, -50, 0},
                {INT32_MIN, 200, 200, 0}};
    for (const Lum& l : lums) EXPECT_EQ(DisplayLuminance(l.r, l.g, l.b), l.expected) << l.r << " " << l.g;
}

}  // namespace
