// The fifteen adjustable settings and the 360-degree flag, each declared once with every form it takes:
// the parameter block's field, the scripting key and terminology name, the settings-file element, the
// command-line option, the dialog control, the stored range and defaults, and how the value reaches the
// engine. Module, hosts and tools read their tables and conversions from here; nothing here depends on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "params/parameter_block.h"

namespace params {

// A four-character code as the interface stores it: the first character is the most significant byte.
constexpr uint32_t FourChar(const char (&code)[5]) {
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// The module's unique string: the property list's, and the key of the last-used entry in the host's registry.
inline constexpr char kUniqueString[] = "7dabbb82-dd01-11db-8314-0800200c9a66";
// The module's key under the current user's registry hive (Windows): the install folder and the settings
// folder.
inline constexpr char kRegistryKey[] = "Software\\OrlenbrookWorks\\Dravenholt\\ToneMappingPlugin";
// The same key for the wide registry calls (it is plain ASCII).
inline constexpr auto kRegistryKeyWide = [] {
    std::array<wchar_t, sizeof kRegistryKey> wide{};
    for (size_t i = 0; i < sizeof kRegistryKey; ++i) wide[i] = static_cast<wchar_t>(kRegistryKey[i]);
    return wide;
}();

// A clip's raw stored value per clip unit, and its reciprocal as the products of the dialog and the files
// compute it (the two roundings differ, and both are kept).
inline constexpr double kClipRawPerUnit = 20000.0;
inline constexpr double kClipUnitPerRaw = 0.00005;

// How the descriptor holds the field: as the shown value (field - shownOffset), as a fraction of 20000, as
// the gamma exponent 2^((50 - field) / 50), or as the flag 0/1.
enum class DescriptorForm { kInteger, kClip, kGamma, kFlag };
// How a settings file holds the field: as the shown value, or as the smoothing word's index (2 - field); and
// how the value is written: a number, a clip, a word, a gamma.
enum class XmpForm { kNone, kInteger, kSmoothing };
enum class XmpText { kNone, kInteger, kClip, kSmoothingWord, kMicrocontrast, kGamma };
// The dialog control: a linear slider (position = field - low), the non-linear clip slider (0..100), the
// light-smoothing buttons or the check box; and the slider's value text.
enum class Control { kLinearSlider, kClipSlider, kButtons, kCheckBox };
enum class SliderText { kNone, kDecimal, kSigned, kClip, kGamma };
// What the engine receives: a field of the renderer's settings, or an argument of a stage.
enum class EngineUse { kRender, kCompressionLevel, kMicrocontrast, kSmoothingOffset, kExtraLevels, kWrap };

// Limits in descriptor values, inclusive; an empty one (low > high) stands for the setting's own range.
struct DescriptorRange {
    double low = 1, high = 0;
    constexpr bool empty() const { return low > high; }
};

// One setting. Rows name their fields; what a row leaves out is not part of that setting (no terminology
// name, not in settings files, no slider text).
struct SettingInfo {
    const char* field;                                 // the parameter block's field
    int32_t ToneMappingParameters::*member = nullptr;  // null for the flag (a bool of the block)
    uint32_t key = 0;                                  // scripting key
    const char* terminologyName = nullptr;             // scripting name; null when the terminology has none
    const char* terminologyDescription = nullptr;
    DescriptorForm descriptor = DescriptorForm::kInteger;
    // The one range of stored values: the dialog offers it, scripted values are clamped into it, the engine
    // sees nothing outside it.
    int32_t low = 0, high = 0;
    int32_t defaultFloat = 0, default16 = 0;
    int32_t shownOffset = 0;  // shown value (dialog, descriptor, settings file) = field - shownOffset
    // A last-used entry's own limits, where that stored format takes more or less than the range; a value
    // outside is not taken.
    DescriptorRange remembered{};
    int xmpIndex = -1;                      // position in a settings file's values; -1: not in settings files
    const char* xmpElement = nullptr;       // the element written
    const char* xmpOlderElement = nullptr;  // an older name, read in preference when both are there; or null
    XmpForm xmp = XmpForm::kNone;
    XmpText xmpText = XmpText::kNone;
    const char* option = nullptr;  // command-line option without dashes
    const char* optionHelp = nullptr;
    int controlId = 0;  // the dialog's control (its scroll bar; the first button; the check box)
    int page = -1;      // the tab page and row of a slider on the pages; -1: always shown
    int row = -1;
    Control control = Control::kLinearSlider;
    SliderText sliderText = SliderText::kNone;
    const char* controlHelp = nullptr;  // the dialog's hover help
    EngineUse engine = EngineUse::kRender;
};

using P = ToneMappingParameters;

// In the order the module writes its descriptors (and the terminology lists its names).
inline constexpr SettingInfo kSettings[] = {
    {.field = "strength",
     .member = &P::strength,
     .key = FourChar("srgh"),
     .terminologyName = "strength",
     .terminologyDescription = "strength details enhancements",
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 100,
     .defaultFloat = 70,
     .default16 = 40,
     // Earlier versions never stored 0: such a last-used entry is theirs, and it is not taken.
     .remembered = {1, 100},
     .xmpIndex = 1,
     .xmpElement = "Strength",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "strength",
     .optionHelp = "strength of the local detail enhancement, in percent",
     .controlId = 110,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kDecimal,
     .controlHelp = "Strength controls the level of contrast enhancements.\nA value of 100 gives the maximum "
                    "increase in both local and global contrast enhancements.",
     .engine = EngineUse::kRender},
    {.field = "colorSaturation",
     .member = &P::colorSaturation,
     .key = FourChar("CSat"),
     .terminologyName = "saturation",
     .terminologyDescription = "color saturation",
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 100,
     .defaultFloat = 46,
     .default16 = 46,
     .xmpIndex = 2,
     .xmpElement = "ColorSaturation",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "saturation",
     .optionHelp = "colour saturation, in percent of the original colour (0: grey)",
     .controlId = 120,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kDecimal,
     .controlHelp = "Color Saturation controls the saturation of the RGB color channels.\nThe higher the "
                    "saturation, the more intense the color. The value affects each color channel equally.",
     .engine = EngineUse::kRender},
    {.field = "luminosity",
     .member = &P::luminosity,
     .key = FourChar("Lumi"),
     .terminologyName = "luminosity",
     .terminologyDescription = "luminosity",
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 20,
     .defaultFloat = 10,
     .default16 = 10,
     .shownOffset = 10,
     .xmpIndex = 0,
     .xmpElement = "Luminosity",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "luminosity",
     .optionHelp = "luminosity, in steps of the range compression (positive: brighter)",
     .controlId = 100,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kSigned,
     .controlHelp = "Luminosity controls the compression of the tonal range, which has for effect to adjust "
                    "the global luminosity level.\nMoving the slider to the right boosts shadows. Moving it "
                    "to the left gives a more natural look.",
     .engine = EngineUse::kCompressionLevel},
    {.field = "lightSmoothing",
     .member = &P::lightSmoothing,
     .key = FourChar("LSmo"),
     .terminologyName = "smoothing",
     .terminologyDescription = "light smoothing",
     .descriptor = DescriptorForm::kInteger,
     .low = -2,
     .high = 2,
     .defaultFloat = 1,
     .default16 = 1,
     .xmpIndex = 5,
     .xmpElement = "Smoothing",
     .xmp = XmpForm::kSmoothing,
     .xmpText = XmpText::kSmoothingWord,
     .option = "light-smoothing",
     .optionHelp = "light smoothing, the size of the areas whose light is evened out",
     .controlId = 150,
     .control = Control::kButtons,
     .controlHelp =
         "Light Smoothing sets how wide the areas are over which brightness is compressed.\nHigher settings "
         "look more natural and give fewer halos; lower settings bring out more local detail.",
     .engine = EngineUse::kExtraLevels},
    {.field = "microcontrast",
     .member = &P::microcontrast,
     .key = FourChar("MCon"),
     .terminologyName = "microcontrast",
     .terminologyDescription = "microcontrast level",
     .descriptor = DescriptorForm::kInteger,
     .low = -10,
     .high = 10,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 6,
     .xmpElement = "Microcontrast",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kMicrocontrast,
     .option = "microcontrast",
     .optionHelp = "micro-contrast, the contrast of fine detail, in steps",
     .controlId = 160,
     .page = 2,
     .row = 0,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kSigned,
     .controlHelp = "Micro-contrast sets how much local details are accentuated.\n",
     .engine = EngineUse::kMicrocontrast},
    {.field = "microSmoothing",
     .member = &P::microSmoothing,
     .key = FourChar("MSmo"),
     .terminologyName = "micro-smoothing",
     .terminologyDescription = "smoothing micro details",
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 30,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 7,
     .xmpElement = "Microsmoothing",
     .xmpOlderElement = "NoiseSmoothing",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "micro-smoothing",
     .optionHelp = "smoothing of micro details, in steps",
     .controlId = 170,
     .page = 2,
     .row = 1,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kDecimal,
     .controlHelp = "Micro-smoothing smoothes out local details enhancements.\nThis has for effect of "
                    "reducing low magnitude noise and tends to give a cleaner look to the output image.",
     .engine = EngineUse::kSmoothingOffset},
    {.field = "whitePoint",
     .member = &P::whitePoint,
     .key = FourChar("WCli"),
     .terminologyName = "whiteclip",
     .terminologyDescription = "white clip",
     .descriptor = DescriptorForm::kClip,
     .low = 0,
     .high = 200000,
     .defaultFloat = 5000,
     .default16 = 5000,
     .xmpIndex = 3,
     .xmpElement = "WhiteClip",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kClip,
     .option = "white-clip",
     .optionHelp = "white clip, in percent of the pixels that become white",
     .controlId = 130,
     .page = 0,
     .row = 0,
     .control = Control::kClipSlider,
     .sliderText = SliderText::kClip,
     .controlHelp = "White Point sets the value for the maximum on the output image.\nMoving the slider to "
                    "the right increases global contrast. Moving it to the left reduces highlight clipping. ",
     .engine = EngineUse::kRender},
    {.field = "blackPoint",
     .member = &P::blackPoint,
     .key = FourChar("BCli"),
     .terminologyName = "blackclip",
     .terminologyDescription = "black clip",
     .descriptor = DescriptorForm::kClip,
     .low = 0,
     .high = 200000,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 4,
     .xmpElement = "BlackClip",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kClip,
     .option = "black-clip",
     .optionHelp = "black clip, in half percent of the pixels that become black (1.000: 0.5 %)",
     .controlId = 140,
     .page = 0,
     .row = 1,
     .control = Control::kClipSlider,
     .sliderText = SliderText::kClip,
     .controlHelp = "Black Point sets the value for the minimum on the output image.\nMoving the slider to "
                    "the right increases global contrast. Moving it to the left reduces shadow clipping. ",
     .engine = EngineUse::kRender},
    {.field = "gamma",
     .member = &P::gamma,
     .key = FourChar("Gamm"),
     .terminologyName = "gamma",
     .terminologyDescription = "Gamma",
     .descriptor = DescriptorForm::kGamma,
     .low = 0,
     .high = 100,
     .defaultFloat = 50,
     .default16 = 50,
     // A last-used gamma is taken down to the engine's own bound, beyond the slider's 0.5.
     .remembered = {0.35, 2.0},
     .xmpIndex = 8,
     .xmpElement = "Gamma",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kGamma,
     .option = "gamma",
     .optionHelp = "gamma, the exponent of the tone curve (above 1 darker, below 1 brighter)",
     .controlId = 180,
     .page = 0,
     .row = 2,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kGamma,
     .controlHelp = "Gamma adjusts the mid-tone of the tone mapped image, brightening or darkening the image "
                    "globally.\n",
     .engine = EngineUse::kRender},
    {.field = "colorTemperature",
     .member = &P::colorTemperature,
     .key = FourChar("CTem"),
     .descriptor = DescriptorForm::kInteger,
     .low = -10,
     .high = 10,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 12,
     .xmpElement = "ColorTemperature",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "temperature",
     .optionHelp = "colour temperature shift, in steps of 260 K of the white point (positive: warmer)",
     .controlId = 210,
     .page = 1,
     .row = 0,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kSigned,
     .controlHelp = "Adjusts the color temperature of the output image relative to the temperature of the "
                    "HDR source image.",
     .engine = EngineUse::kRender},
    {.field = "saturationHighlights",
     .member = &P::saturationHighlights,
     .key = FourChar("SatH"),
     .descriptor = DescriptorForm::kInteger,
     .low = -10,
     .high = 10,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 13,
     .xmpElement = "SaturationHighlights",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "saturation-highlights",
     .optionHelp =
         "saturation of highlights, in tenths of the way to full (positive) or no (negative) saturation",
     .controlId = 220,
     .page = 1,
     .row = 1,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kSigned,
     .controlHelp = "Adjusts the color saturation of the highlights relative to the value set with the Color "
                    "Saturation slider.",
     .engine = EngineUse::kRender},
    {.field = "saturationShadows",
     .member = &P::saturationShadows,
     .key = FourChar("SatS"),
     .descriptor = DescriptorForm::kInteger,
     .low = -10,
     .high = 10,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 14,
     .xmpElement = "SaturationShadows",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "saturation-shadows",
     .optionHelp =
         "saturation of shadows, in tenths of the way to full (positive) or no (negative) saturation",
     .controlId = 230,
     .page = 1,
     .row = 2,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kSigned,
     .controlHelp = "Adjusts the color saturation of the shadows relative to the value set with the Color "
                    "Saturation slider.",
     .engine = EngineUse::kRender},
    {.field = "highlightsSmoothing",
     .member = &P::highlightsSmoothing,
     .key = FourChar("SmHL"),
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 100,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 9,
     .xmpElement = "HighlightsSmoothing",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "highlights-smoothing",
     .optionHelp =
         "smoothing of highlights, in percent of the tones above the middle that follow the global curve",
     .controlId = 240,
     .page = 3,
     .row = 0,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kDecimal,
     .controlHelp = "Reduces the contrast enhancements in the highlights. \nThe value of the slider sets how "
                    "much of the highlights range is affected.",
     .engine = EngineUse::kRender},
    {.field = "shadowsSmoothing",
     .member = &P::shadowsSmoothing,
     .key = FourChar("SmSH"),
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 100,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 10,
     .xmpElement = "ShadowsSmoothing",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "shadows-smoothing",
     .optionHelp =
         "smoothing of shadows, in percent of the tones below the middle that follow the global curve",
     .controlId = 250,
     .page = 3,
     .row = 1,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kDecimal,
     .controlHelp = "Reduces the contrast enhancements in the shadows. The value of the slider sets how much "
                    "of the shadows range is affected. ",
     .engine = EngineUse::kRender},
    {.field = "shadowsClipping",
     .member = &P::shadowsClipping,
     .key = FourChar("ClSH"),
     .descriptor = DescriptorForm::kInteger,
     .low = 0,
     .high = 100,
     .defaultFloat = 0,
     .default16 = 0,
     .xmpIndex = 11,
     .xmpElement = "ShadowsClipping",
     .xmp = XmpForm::kInteger,
     .xmpText = XmpText::kInteger,
     .option = "shadows-clipping",
     .optionHelp = "clipping of shadows, in percent of the tones below the middle drawn towards black",
     .controlId = 260,
     .page = 3,
     .row = 2,
     .control = Control::kLinearSlider,
     .sliderText = SliderText::kDecimal,
     .controlHelp = "Controls the clipping of the shadows. The value of the slider sets how much of the "
                    "shadows range is clipped.",
     .engine = EngineUse::kRender},
    {.field = "wrap360",
     .key = FourChar("W360"),
     .descriptor = DescriptorForm::kFlag,
     .low = 0,
     .high = 1,
     .defaultFloat = 0,
     .default16 = 0,
     .option = "wrap360",
     .optionHelp = "the image wraps around horizontally (360-degree panorama)",
     .controlId = 300,
     .control = Control::kCheckBox,
     .controlHelp = "Checking this option makes both ends (left and right sides) of an equirectangular image "
                    "continuous.\nOnly check this option for a 360 degree spherical image intended to be "
                    "viewed in a panorama viewer.",
     .engine = EngineUse::kWrap},
};
inline constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);

// The adjustable fields (every row but the flag) in the order the block declares them: saved, restored,
// scripted and exchanged with settings files together.
inline constexpr int kAdjustableFieldCount = [] {
    int n = 0;
    for (const SettingInfo& s : kSettings) n += s.member != nullptr ? 1 : 0;
    return n;
}();
inline constexpr std::array<int32_t P::*, kAdjustableFieldCount> kAdjustableFields = [] {
    std::array<int32_t P::*, kAdjustableFieldCount> out{};
    size_t n = 0;
    for (const SettingInfo& s : kSettings)
        if (s.member != nullptr) out[n++] = s.member;
    // Sorted by where the fields lie in a block.
    P block{};
    for (size_t i = 1; i < out.size(); ++i)
        for (size_t j = i; j > 0 && &(block.*out[j]) < &(block.*out[j - 1]); --j)
            std::swap(out[j], out[j - 1]);
    return out;
}();
// Every int32 of the block is a row's field: they stand together before the flags.
static_assert(offsetof(P, wrap360) == kAdjustableFieldCount * sizeof(int32_t));
static_assert(kSettingCount == kAdjustableFieldCount + 1);

using AdjustableValues = std::array<int32_t, kAdjustableFieldCount>;
constexpr AdjustableValues GetAdjustable(const P& p) {
    AdjustableValues v{};
    for (size_t i = 0; i < v.size(); ++i) v[i] = p.*kAdjustableFields[i];
    return v;
}
constexpr void SetAdjustable(P& p, const AdjustableValues& v) {
    for (size_t i = 0; i < v.size(); ++i) p.*kAdjustableFields[i] = v[i];
}

// The entry of a scripting key, or null.
constexpr const SettingInfo* FindByKey(uint32_t key) {
    for (const SettingInfo& s : kSettings)
        if (s.key == key) return &s;
    return nullptr;
}
// The entry of a block field, or null.
constexpr const SettingInfo* FindByMember(int32_t ToneMappingParameters::*member) {
    for (const SettingInfo& s : kSettings)
        if (s.member != nullptr && s.member == member) return &s;
    return nullptr;
}
// A row's position in the table (the descriptor order), by its key; the code that treats one setting
// apart names it so, and a missing key stops the build.
consteval int IndexOfKey(uint32_t key) {
    for (size_t i = 0; i < kSettingCount; ++i)
        if (kSettings[i].key == key) return static_cast<int>(i);
    throw "no setting has this key";
}
consteval int IndexOf(int32_t ToneMappingParameters::*member) {
    return IndexOfKey(FindByMember(member)->key);
}
// The settings file's position of a field.
consteval int XmpIndexOf(int32_t ToneMappingParameters::*member) {
    return FindByMember(member)->xmpIndex;
}

// The light-smoothing choices from low to high, each in its three spellings: the dialog's and the settings
// files' word, the command line's word, and the word inside a sentence.
struct SmoothingChoice {
    int32_t value;
    const char* word;
    const char* option;
    const char* inSentence;
};
inline constexpr SmoothingChoice kLightSmoothingChoices[] = {{-2, "Very Low", "very-low", "Very low"},
                                                             {-1, "Low", "low", "Low"},
                                                             {0, "Medium", "medium", "Medium"},
                                                             {1, "High", "high", "High"},
                                                             {2, "Very High", "very-high", "Very high"}};
static_assert(kLightSmoothingChoices[0].value == FindByMember(&P::lightSmoothing)->low &&
              std::size(kLightSmoothingChoices) - 1 ==
                  size_t(FindByMember(&P::lightSmoothing)->high - FindByMember(&P::lightSmoothing)->low));
// The choice of a stored value; null outside the range.
constexpr const SmoothingChoice* LightSmoothingChoice(int32_t value) {
    for (const SmoothingChoice& c : kLightSmoothingChoices)
        if (c.value == value) return &c;
    return nullptr;
}

// The stored value (the flag as 0/1), and setting it (the flag from value != 0).
int32_t Stored(const ToneMappingParameters& p, const SettingInfo& s);
void Store(ToneMappingParameters& p, const SettingInfo& s, int32_t value);

// The descriptor's forms. Integer forms saturate to int32; a float form without a finite conversion (NaN, a
// gamma at or below 0) yields false and leaves the field alone.
constexpr bool DescriptorIsFloat(const SettingInfo& s) {
    return s.descriptor == DescriptorForm::kClip || s.descriptor == DescriptorForm::kGamma;
}
int32_t IntegerToDescriptor(const SettingInfo& s, int32_t field);
int32_t IntegerFromDescriptor(const SettingInfo& s, int32_t value);
double FloatToDescriptor(const SettingInfo& s, int32_t field);
bool FloatFromDescriptor(const SettingInfo& s, double value, int32_t& field);
// The stored range in descriptor values (the gamma's ends swap: field 0 is gamma 2).
double DescriptorLow(const SettingInfo& s);
double DescriptorHigh(const SettingInfo& s);
// What a last-used entry may hold, in descriptor values: the row's own limits for it, else its range.
DescriptorRange RememberedRange(const SettingInfo& s);

// A settings file's value of the field and back; offsets saturate to int32.
int32_t XmpFromField(const SettingInfo& s, int32_t field);
int32_t FieldFromXmp(const SettingInfo& s, int32_t value);

// The dialog's slider positions. The clip sliders map 0..100 non-linearly onto the row's range (position
// 30 is a fortieth of it: 5000, the default white point); the others are linear from the low end.
constexpr int32_t SliderMaximum(const SettingInfo& s) {
    return s.control == Control::kClipSlider ? 100 : s.high - s.low;
}
int32_t PositionFromValue(const SettingInfo& s, int32_t value);
int32_t ValueFromPosition(const SettingInfo& s, int32_t position);
int32_t ClipFromSlider(const SettingInfo& s, int32_t position);
int32_t SliderFromClip(const SettingInfo& s, int32_t value);

// The block field's name as a command-line word, as the developer tools take stored values: "whitePoint" is
// "white-point".
std::string FieldOptionName(const SettingInfo& s);

// The dialog's text beside a slider standing at `position`: the shown value ("+3", "0", "-3" for a signed
// text), a clip with three decimals, a gamma with two.
std::string SliderValueText(const SettingInfo& s, int32_t position);

// Defaults of the fifteen fields and the flag for a document of that kind, other flags untouched.
void SetDefaults(ToneMappingParameters& p, bool sixteenBit);
// The fifteen fields limited to their stored ranges; values inside pass unchanged, the flags too.
ToneMappingParameters Clamped(const ToneMappingParameters& p);

// The engine's values of the settings that are stage arguments.
int32_t CompressionLevel(int32_t luminosity);   // trunc(0.6 luminosity + 1)
float SmoothingOffset(int32_t microSmoothing);  // m / 15 up to 11, then (m - 11) / 10 + 0.7333

}  // namespace params

// The block's companions, used everywhere the block is.
using params::AdjustableValues;
using params::GetAdjustable;
using params::kAdjustableFieldCount;
using params::SetAdjustable;
