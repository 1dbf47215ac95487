#include "params/descriptor_values.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "params/settings_table.h"

namespace {

// Truncation toward zero of a finite value, saturated to int32. Values within a hair of the next integer
// away from zero count as that integer: the descriptor values the module writes itself (k / 20000,
// 2^((50 - k) / 50)) come back a rounding error short of k, and a plain truncation would lose one step
// at every save and load.
bool TruncateToField(double x, int32_t& field) {
    if (std::isnan(x)) return false;
    constexpr double kTolerance = 1e-6;
    const double magnitude = std::trunc(std::fabs(x) + kTolerance);
    const double t = x < 0 ? -magnitude : magnitude;
    if (t >= 2147483647.0)
        field = std::numeric_limits<int32_t>::max();
    else if (t <= -2147483648.0)
        field = std::numeric_limits<int32_t>::min();
    else
        field = static_cast<int32_t>(t);
    return true;
}

}  // namespace

bool ClipFromDescriptor(double value, int32_t& field) {
    return TruncateToField(value * params::kClipRawPerUnit, field);
}

bool GammaFromDescriptor(double value, int32_t& field) {
    if (!(value > 0.0)) return false;  // no logarithm
    return TruncateToField((1.0 - std::log(value) / std::log(2.0)) * 50.0, field);
}

double ClipToDescriptor(int32_t field) {
    return field / params::kClipRawPerUnit;
}

double GammaToDescriptor(int32_t field) {
    return std::exp(std::log(2.0) * (50.0 - field) / 50.0);
}
