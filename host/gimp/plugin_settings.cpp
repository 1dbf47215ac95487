/*
 * Converts the filter's settings between the forms the plug-in needs: procedure arguments, dialog
 * labels, plain numbers and a fixed block of bytes for GIMP to keep. They share the order of the
 * settings table, so index i means the same setting throughout. Numbers coming in, from a script
 * or from kept bytes, pass through ValuesFromArguments, which checks their ranges. The preview
 * size is worked out separately from the settings.
 */
#include "host/gimp/plugin_settings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace gimp {
namespace {

using tonemap::Settings;

constexpr uint32_t kStoredMagic = 0x544d4731;  // "TMG1"

double AsNumber(const host_core::DescriptorValue& v) {
    return std::holds_alternative<int32_t>(v) ? double(std::get<int32_t>(v)) : std::get<double>(v);
}

std::string NumberRange(int index) {
    // These two are shown as plain integers, because a caller of the procedure passes a number for
    // them.
    if (index == tonemap::kLightSmoothing || index == tonemap::kWrap360) {
        const params::SettingInfo& s = *Settings()[index].info;
        return std::to_string(s.low) + ".." + std::to_string(s.high);
    }
    return tonemap::RangeText(index);
}

}  // namespace

const std::vector<SettingArgument>& SettingArguments() {
    // Built on the first call and kept until the program ends, so pointers to its strings stay
    // valid.
    static const std::vector<SettingArgument> kArguments = [] {
        const SettingValues float32 = tonemap::DefaultValues(32);
        const SettingValues sixteen = tonemap::DefaultValues(16);
        std::vector<SettingArgument> out;
        for (int i = 0; i < kSettingCount; ++i) {
            const tonemap::SettingOption& s = Settings()[i];
            std::string text = std::string(s.help) + "; " + NumberRange(i);
            if (i == tonemap::kLightSmoothing) {
                std::string words = tonemap::JoinedWords(", ");
                std::replace(words.begin(), words.end(), '-', ' ');
                text += " (" + words + ")";
            }
            if (i == tonemap::kWrap360) text += " (1: on)";
            text += ", default " + tonemap::FormatValue(i, *float32[i]);
            // The default appears as formatted text and then as the number to pass.
            if (i == tonemap::kLightSmoothing)
                text += " (" + std::to_string(std::get<int32_t>(*float32[i])) + ")";
            // Added where the two depths differ, so the first default named is the 32-bit one.
            if (*sixteen[i] != *float32[i])
                text += " (" + tonemap::FormatValue(i, *sixteen[i]) + " for 16-bit images)";
            out.push_back({s.option, s.isFloat, text});
        }
        return out;
    }();
    return kArguments;
}

std::string SettingLabel(int index) {
    if (index == tonemap::kWrap360) return "360-degree panorama";
    std::string text = Settings()[index].option;
    for (char& c : text)
        if (c == '-') c = ' ';
    // toupper is undefined for negative values, hence the cast. The option name must not be empty.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

bool ValuesFromArguments(const std::array<double, kSettingCount>& arguments, SettingValues& values,
                         std::string& error) {
    SettingValues out;
    for (int i = 0; i < kSettingCount; ++i) {
        const tonemap::SettingOption& s = Settings()[i];
        const double v = arguments[i];
        // Written as a negation so that NaN, which fails both comparisons, is refused too.
        if (!(v >= s.low && v <= s.high)) {
            char shown[32];
            std::snprintf(shown, sizeof shown, "%g", v);
            error = std::string(s.option) + " " + shown + " is outside " + NumberRange(i);
            return false;
        }
        if (s.isFloat) {
            out[i] = v;
        } else {
            // 2.5 is refused rather than rounded. The range check above has already bounded the
            // value for the cast.
            if (v != std::floor(v)) {
                error = std::string(s.option) + " must be a whole number " + NumberRange(i);
                return false;
            }
            out[i] = static_cast<int32_t>(v);
        }
    }
    // Assigned after the last check, so a failure leaves the caller's values whole; RestoreValues
    // depends on this.
    values = out;
    return true;
}

std::array<double, kSettingCount> ArgumentsFromValues(const SettingValues& complete) {
    std::array<double, kSettingCount> out{};
    const SettingValues defaults = tonemap::DefaultValues(32);
    // A setting without a value takes its 32-bit default.
    for (int i = 0; i < kSettingCount; ++i) out[i] = AsNumber(complete[i] ? *complete[i] : *defaults[i]);
    return out;
}

StoredValues StoreValues(const SettingValues& complete) {
    StoredValues stored{};
    stored.magic = kStoredMagic;
    stored.count = kSettingCount;
    const std::array<double, kSettingCount> numbers = ArgumentsFromValues(complete);
    std::copy(numbers.begin(), numbers.end(), stored.values);
    return stored;
}

bool RestoreValues(const void* bytes, size_t size, SettingValues& values) {
    StoredValues stored{};
    // The exact size is required before copying. Copying into a local also spares the caller's
    // bytes any alignment requirement.
    if (bytes == nullptr || size != sizeof stored) return false;
    std::memcpy(&stored, bytes, sizeof stored);
    if (stored.magic != kStoredMagic || stored.count != kSettingCount) return false;
    std::array<double, kSettingCount> numbers{};
    std::copy(std::begin(stored.values), std::end(stored.values), numbers.begin());
    std::string ignored;
    return ValuesFromArguments(numbers, values, ignored);
}

// A 4000 x 2000 picture in a box of 400 gets scale 0.1 and becomes 400 x 200.
PreviewSize PreviewSizeFor(int width, int height, int box) {
    constexpr int kSmallest = 100;
    if (width <= 0 || height <= 0) return {0, 0};
    double scale = std::min(1.0, double(box) / double(std::max(width, height)));
    // A thin picture keeps its short side at the filter's smallest size, when it has that many pixels.
    const int shortSide = std::min(width, height);
    // The result may exceed the box: 4000 x 400 would shrink to 400 x 40, so the scale becomes 100
    // / 400 and gives 1000 x 100. A short side of 60 is not protected.
    if (shortSide >= kSmallest && shortSide * scale < kSmallest)
        scale = double(kSmallest) / double(shortSide);
    // Rounding could otherwise bring a very thin side to 0.
    const auto side = [&](int n) { return std::max(1, static_cast<int>(std::lround(n * scale))); };
    return {side(width), side(height)};
}

}  // namespace gimp
