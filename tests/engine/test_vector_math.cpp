// The vector log, exp and pow: their errors stay far inside the bounds the batch forms rely on, and every
// batch form gives the C library's floats bit for bit, on every instruction set the processor has.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/vector_math.h"

namespace {

using vecmath::InstructionSet;

constexpr InstructionSet kSets[] = {InstructionSet::kSse2, InstructionSet::kAvx2, InstructionSet::kAvx512};

// The instruction sets this processor and build have; the widest is left in use afterwards.
std::vector<InstructionSet> AvailableSets() {
    std::vector<InstructionSet> sets;
    for (const InstructionSet set : kSets)
        if (vecmath::Use(set)) sets.push_back(set);
    return sets;
}

std::string Name(InstructionSet set) {
    return set == InstructionSet::kSse2 ? "SSE2" : set == InstructionSet::kAvx2 ? "AVX2" : "AVX-512";
}

struct SetRestorer {
    ~SetRestorer() { AvailableSets(); }
};

// Relative error of `value` against a long double reference.
double RelativeError(double value, long double reference) {
    return static_cast<double>(std::fabs((static_cast<long double>(value) - reference) / reference));
}

double LogUniform(std::mt19937_64& rng, double lowExponent, double highExponent) {
    return std::pow(10.0, std::uniform_real_distribution<double>(lowExponent, highExponent)(rng));
}

TEST(VectorMath, ErrorsStayASixteenthOfTheirBounds) {
    SetRestorer restore;
    std::mt19937_64 rng(7);
    const int n = 200000;
    std::vector<double> x(n), out(n), bound(n);
    for (int i = 0; i < n; ++i)
        x[i] = i % 4 == 0 ? 1.0 + std::ldexp(double(i), -40) : LogUniform(rng, -300, 300);
    for (const InstructionSet set : AvailableSets()) {
        SCOPED_TRACE(Name(set));
        ASSERT_TRUE(vecmath::Use(set));
        vecmath::LogApprox(n, x.data(), out.data());
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            if (x[i] == 1.0) continue;
            worst = std::max(worst, RelativeError(out[i], std::log(static_cast<long double>(x[i]))));
        }
        EXPECT_LE(worst, vecmath::kLogExpBound / 16) << "log";

        // Exponents y ln x across the whole range the vector form takes, and the small ones of the renderer.
        for (const double y : {-2.3, -0.45, 0.23, 0.46, 1.0 / 2.2, 1.7, 2.3}) {
            std::vector<double> bases(n);
            for (int i = 0; i < n; ++i) bases[i] = LogUniform(rng, -130, 130);
            vecmath::PowApprox(n, bases.data(), y, out.data(), bound.data());
            double worstShare = 0.0;
            for (int i = 0; i < n; ++i) {
                const long double reference =
                    std::pow(static_cast<long double>(bases[i]), static_cast<long double>(y));
                ASSERT_EQ(out[i], out[i]) << bases[i] << "^" << y;
                // The bound grows with |y ln x| and no faster.
                const double t = std::fabs(y * std::log(bases[i]));
                ASSERT_LE(bound[i], (t + 1.0) * vecmath::kPowBoundPerUnit * (1 + 1e-9))
                    << bases[i] << "^" << y;
                worstShare = std::max(worstShare, RelativeError(out[i], reference) / bound[i]);
            }
            EXPECT_LE(worstShare, 1.0 / 16) << "pow, y = " << y;
        }
    }
}

// The bounds hold the library's error too, taken as at most one ulp.
TEST(VectorMath, TheLibraryIsWithinOneUlp) {
    std::mt19937_64 rng(11);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const double x = LogUniform(rng, -100, 100);
        const double y = std::uniform_real_distribution<double>(-2.5, 2.5)(rng);
        const long double reference = std::pow(static_cast<long double>(x), static_cast<long double>(y));
        worst = std::max(worst, RelativeError(std::pow(x, y), reference));
        worst = std::max(worst, RelativeError(std::log(x), std::log(static_cast<long double>(x))));
        const double t = std::uniform_real_distribution<double>(-700, 700)(rng);
        worst = std::max(worst, RelativeError(std::exp(t), std::exp(static_cast<long double>(t))));
    }
    EXPECT_LE(worst, DBL_EPSILON);
}

// The same float bit for bit, or NaN both: which NaN a product of NaNs gives depends on the order the
// compiler puts the operands in, and no NaN reaches a picture (the output conversion makes it 0).
bool SameBits(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (a != a && b != b);
}

// Arguments for every branch: ordinary values, values whose result lies on or next to a float rounding
// boundary (the vector form cannot settle those), and the special ones the library alone handles.
struct Arguments {
    std::vector<double> x, y, times;
};

Arguments MakeArguments() {
    std::mt19937_64 rng(3);
    Arguments a;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double specials[] = {0.0, -0.0,     -1.0,     1.0,     inf,   -inf,
                               nan, 4.9e-324, 2.2e-308, 1.7e308, 1e-30, 1e30};
    for (const double s : specials) {
        for (const double y : {0.0, 0.46, 1.0, -0.5, 2.2, nan}) {
            for (const double t : {1.0, 0.0, 32768.0, inf, nan}) {
                a.x.push_back(s);
                a.y.push_back(y);
                a.times.push_back(t);
            }
        }
    }
    for (int i = 0; i < 20000; ++i) {
        a.x.push_back(LogUniform(rng, -40, 40));
        a.y.push_back(std::uniform_real_distribution<double>(0.0, 2.0)(rng));
        a.times.push_back(std::uniform_real_distribution<double>(0.0, 300.0)(rng));
    }
    // x^1 x 1 on a float rounding boundary (halfway between two floats): only the library can round it.
    for (int i = 0; i < 2000; ++i) {
        const float f = static_cast<float>(LogUniform(rng, -20, 20));
        a.x.push_back((double(f) + double(std::nextafter(f, FLT_MAX))) / 2.0);
        a.y.push_back(1.0);
        a.times.push_back(1.0);
    }
    return a;
}

TEST(VectorMath, BatchesGiveTheLibrarysFloatsBitForBit) {
    SetRestorer restore;
    const Arguments a = MakeArguments();
    const int64_t count = static_cast<int64_t>(a.x.size());
    std::vector<float> out(count);
    std::vector<double> logs(count);
    for (const InstructionSet set : AvailableSets()) {
        SCOPED_TRACE(Name(set));
        ASSERT_TRUE(vecmath::Use(set));
        vecmath::PowTimesToFloat(count, a.x.data(), a.y.data(), a.times.data(), out.data());
        for (int64_t i = 0; i < count; ++i) {
            ASSERT_TRUE(SameBits(out[i], static_cast<float>(std::pow(a.x[i], a.y[i]) * a.times[i])))
                << a.x[i] << "^" << a.y[i] << " x " << a.times[i];
        }
        // Every tail length of the one-exponent form.
        for (int64_t n = 0; n <= 19; ++n) {
            vecmath::PowTimesToFloat(n, a.x.data() + 100, 1.0 / 2.2, 255.0, out.data());
            for (int64_t i = 0; i < n; ++i)
                ASSERT_TRUE(SameBits(out[i], static_cast<float>(std::pow(a.x[100 + i], 1.0 / 2.2) * 255.0)));
        }

        // ln of x and of points whose log lies halfway between two floats; e^ of logs of the samples.
        std::vector<double> xs = a.x;
        for (int i = 0; i < 2000; ++i) {
            const float f = static_cast<float>(std::ldexp(1.0 + i / 2000.0, i % 40 - 20));
            xs.push_back(std::exp((double(f) + double(std::nextafter(f, FLT_MAX))) / 2.0));
        }
        const int64_t n = static_cast<int64_t>(xs.size());
        out.resize(n);
        vecmath::LogToFloat(n, xs.data(), out.data());
        for (int64_t i = 0; i < n; ++i)
            ASSERT_TRUE(SameBits(out[i], static_cast<float>(std::log(xs[i])))) << "log " << xs[i];
        std::vector<double> exponents;
        for (const double x : xs) exponents.push_back(x > 0 ? std::log(x) : x);
        for (const double t : {709.0, 709.8, 710.0, -700.0, -745.0, -746.0}) exponents.push_back(t);
        const int64_t m = static_cast<int64_t>(exponents.size());
        out.resize(m);
        vecmath::ExpToFloat(m, exponents.data(), out.data());
        for (int64_t i = 0; i < m; ++i)
            ASSERT_TRUE(SameBits(out[i], static_cast<float>(std::exp(exponents[i]))))
                << "exp " << exponents[i];
        out.resize(count);
    }
}

// Values the vector forms do not take come back as NaN, for the caller to hand to the library.
TEST(VectorMath, ApproximationsMarkWhatTheyLeave) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> x{0.0,      -1.0,  inf, std::numeric_limits<double>::quiet_NaN(),
                                4.9e-324, 1e300, 2.0};
    std::vector<double> out(x.size()), bound(x.size());
    vecmath::LogApprox(static_cast<int64_t>(x.size()), x.data(), out.data());
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(out[i])) << x[i];
    EXPECT_FALSE(std::isnan(out[5]));
    vecmath::PowApprox(static_cast<int64_t>(x.size()), x.data(), 3.0, out.data(), bound.data());
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(out[i])) << x[i] << "^3";
    EXPECT_NEAR(out[6], 8.0, 8.0 * bound[6]);
}

}  // namespace
