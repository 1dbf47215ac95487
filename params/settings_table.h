// The fifteen adjustable settings and the 360-degree flag, each declared once with every form it takes:
// the parameter block's field, the scripting key and terminology name, the settings-file element, the
// command-line option, the dialog control, the stored range and defaults, and how the value reaches the
// engine. Module, hosts and tools read their tables and conversions from here; nothing here depends on them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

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

// How the descriptor holds the field: as it is, without the luminosity's +10, as a fraction of 20000, as the
// gamma exponent 2^((50 - field) / 50), or as the flag 0/1.
enum class DescriptorForm { kInteger, kLuminosity, kClip, kGamma, kFlag };
// How a settings file holds the field: as it is, as the shown luminosity (field - 10), or as the smoothing
// word's index (2 - field); and how the value is written: a number, a clip, a word, a gamma.
enum class XmpForm { kNone, kInteger, kLuminosity, kSmoothing };
enum class XmpText { kNone, kInteger, kClip, kSmoothingWord, kMicrocontrast, kGamma };
// The dialog control: a linear slider (position = field - low), the non-linear clip slider (0..100), the
// light-smoothing buttons or the check box; and the slider's value text.
enum class Control { kLinearSlider, kClipSlider, kButtons, kCheckBox };
enum class SliderText { kNone, kDecimal, kSigned, kClip, kGamma };
// What the engine receives: an entry of the renderer's settings, or an argument of a stage.
enum class EngineUse { kRender, kCompressionLevel, kMicrocontrast, kSmoothingOffset, kExtraLevels, kWrap };

struct SettingInfo {
    const char* field;                       // the parameter block's field
    int32_t ToneMappingParameters::*member;  // null for the flag (a bool of the block)
    uint32_t key;                            // scripting key
    const char* terminologyName;             // scripting name; null when the terminology has none
    const char* terminologyDescription;
    DescriptorForm descriptor;
    double acceptedLow, acceptedHigh;  // what a last-used entry may hold, in descriptor values, inclusive
    int xmpIndex;                      // position in a settings file's values; -1: not in settings files
    const char* xmpElement;            // the element written
    const char* xmpOlderElement;       // an older name, read in preference when both are there; or null
    XmpForm xmp;
    XmpText xmpText;
    const char* option;  // command-line option without dashes
    const char* optionHelp;
    int controlId;  // the dialog's control (its scroll bar; the first button; the check box)
    Control control;
    SliderText sliderText;
    const char* controlHelp;  // the dialog's hover help; null where the dialog's own table has it
    int32_t low, high;        // the stored range the dialog offers and the engine sees
    int32_t defaultFloat, default16;
    int renderIndex;  // the entry of the renderer's settings for EngineUse::kRender, else -1
    EngineUse engine;
};

using P = ToneMappingParameters;

// In the order the module writes its descriptors (and the terminology lists its names); the flag comes
// last, so that a reader without it has read all fifteen values before it stops at this key.
inline constexpr SettingInfo kSettings[] = {
    {"strength",
     &P::strength,
     FourChar("srgh"),
     "strength",
     "strength details enhancements",
     DescriptorForm::kInteger,
     1,
     100,
     1,
     "Strength",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "strength",
     "strength of the local detail enhancement, in percent",
     110,
     Control::kLinearSlider,
     SliderText::kDecimal,
     "Strength controls the level of contrast enhancements.\nA value of 100 gives the maximum increase in "
     "both "
     "local and global contrast enhancements.",
     0,
     100,
     70,
     40,
     1,
     EngineUse::kRender},
    {"colorSaturation",
     &P::colorSaturation,
     FourChar("CSat"),
     "saturation",
     "color saturation",
     DescriptorForm::kInteger,
     0,
     100,
     2,
     "ColorSaturation",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "saturation",
     "colour saturation, in percent of the original colour (0: grey)",
     120,
     Control::kLinearSlider,
     SliderText::kDecimal,
     "Color Saturation controls the saturation of the RGB color channels.\nThe higher the saturation, the "
     "more "
     "intense the color. The value affects each color channel equally.",
     0,
     100,
     46,
     46,
     2,
     EngineUse::kRender},
    {"luminosity",
     &P::luminosity,
     FourChar("Lumi"),
     "luminosity",
     "luminosity",
     DescriptorForm::kLuminosity,
     -10,
     10,
     0,
     "Luminosity",
     nullptr,
     XmpForm::kLuminosity,
     XmpText::kInteger,
     "luminosity",
     "luminosity, in steps of the range compression (positive: brighter)",
     100,
     Control::kLinearSlider,
     SliderText::kSigned,
     "Luminosity controls the compression of the tonal range, which has for effect to adjust the global "
     "luminosity level.\nMoving the slider to the right boosts shadows. Moving it to the left gives a more "
     "natural look.",
     0,
     20,
     10,
     10,
     -1,
     EngineUse::kCompressionLevel},
    {"lightSmoothing",
     &P::lightSmoothing,
     FourChar("LSmo"),
     "smoothing",
     "light smoothing",
     DescriptorForm::kInteger,
     -2,
     2,
     5,
     "Smoothing",
     nullptr,
     XmpForm::kSmoothing,
     XmpText::kSmoothingWord,
     "light-smoothing",
     "light smoothing, the size of the areas whose light is evened out",
     150,
     Control::kButtons,
     SliderText::kNone,
     "Light Smoothing sets how wide the areas are over which brightness is compressed.\nHigher settings look "
     "more natural and give fewer halos; lower settings bring out more local detail.",
     -2,
     2,
     1,
     1,
     -1,
     EngineUse::kExtraLevels},
    {"microcontrast",
     &P::microcontrast,
     FourChar("MCon"),
     "microcontrast",
     "microcontrast level",
     DescriptorForm::kInteger,
     -10,
     10,
     6,
     "Microcontrast",
     nullptr,
     XmpForm::kInteger,
     XmpText::kMicrocontrast,
     "microcontrast",
     "micro-contrast, the contrast of fine detail, in steps",
     160,
     Control::kLinearSlider,
     SliderText::kSigned,
     "Micro-contrast sets how much local details are accentuated.\n",
     -10,
     10,
     0,
     0,
     -1,
     EngineUse::kMicrocontrast},
    {"microSmoothing",
     &P::microSmoothing,
     FourChar("MSmo"),
     "micro-smoothing",
     "smoothing micro details",
     DescriptorForm::kInteger,
     0,
     30,
     7,
     "Microsmoothing",
     "NoiseSmoothing",
     XmpForm::kInteger,
     XmpText::kInteger,
     "micro-smoothing",
     "smoothing of micro details, in steps",
     170,
     Control::kLinearSlider,
     SliderText::kDecimal,
     "Micro-smoothing smoothes out local details enhancements.\nThis has for effect of reducing low "
     "magnitude "
     "noise and tends to give a cleaner look to the output image.",
     0,
     30,
     0,
     0,
     -1,
     EngineUse::kSmoothingOffset},
    {"whitePoint",
     &P::whitePoint,
     FourChar("WCli"),
     "whiteclip",
     "white clip",
     DescriptorForm::kClip,
     0.0,
     10.0,  // the dialog's whole range, as remembered values are kept
     3,
     "WhiteClip",
     nullptr,
     XmpForm::kInteger,
     XmpText::kClip,
     "white-clip",
     "white clip, in percent of the pixels that become white",
     130,
     Control::kClipSlider,
     SliderText::kClip,
     "White Point sets the value for the maximum on the output image.\nMoving the slider to the right "
     "increases "
     "global contrast. Moving it to the left reduces highlight clipping. ",
     0,
     200000,
     5000,
     5000,
     3,
     EngineUse::kRender},
    {"blackPoint",
     &P::blackPoint,
     FourChar("BCli"),
     "blackclip",
     "black clip",
     DescriptorForm::kClip,
     0.0,
     10.0,
     4,
     "BlackClip",
     nullptr,
     XmpForm::kInteger,
     XmpText::kClip,
     "black-clip",
     "black clip, in half percent of the pixels that become black (1.000: 0.5 %)",
     140,
     Control::kClipSlider,
     SliderText::kClip,
     "Black Point sets the value for the minimum on the output image.\nMoving the slider to the right "
     "increases "
     "global contrast. Moving it to the left reduces shadow clipping. ",
     0,
     200000,
     0,
     0,
     4,
     EngineUse::kRender},
    {"gamma",
     &P::gamma,
     FourChar("Gamm"),
     "gamma",
     "Gamma",
     DescriptorForm::kGamma,
     0.35,
     2.0,
     8,
     "Gamma",
     nullptr,
     XmpForm::kInteger,
     XmpText::kGamma,
     "gamma",
     "gamma, the exponent of the tone curve (above 1 darker, below 1 brighter)",
     180,
     Control::kLinearSlider,
     SliderText::kGamma,
     "Gamma adjusts the mid-tone of the tone mapped image, brightening or darkening the image globally.\n",
     0,
     100,
     50,
     50,
     8,
     EngineUse::kRender},
    {"colorTemperature",
     &P::colorTemperature,
     FourChar("CTem"),
     nullptr,
     nullptr,
     DescriptorForm::kInteger,
     -10,
     10,
     12,
     "ColorTemperature",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "temperature",
     "colour temperature shift, in steps of 260 K of the white point (positive: warmer)",
     210,
     Control::kLinearSlider,
     SliderText::kSigned,
     "Adjusts the color temperature of the output image relative to the temperature of the HDR source image.",
     -10,
     10,
     0,
     0,
     12,
     EngineUse::kRender},
    {"saturationHighlights",
     &P::saturationHighlights,
     FourChar("SatH"),
     nullptr,
     nullptr,
     DescriptorForm::kInteger,
     -10,
     10,
     13,
     "SaturationHighlights",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "saturation-highlights",
     "saturation of highlights, in tenths of the way to full (positive) or no (negative) saturation",
     220,
     Control::kLinearSlider,
     SliderText::kSigned,
     "Adjusts the color saturation of the highlights relative to the value set with the Color Saturation "
     "slider.",
     -10,
     10,
     0,
     0,
     13,
     EngineUse::kRender},
    {"saturationShadows",
     &P::saturationShadows,
     FourChar("SatS"),
     nullptr,
     nullptr,
     DescriptorForm::kInteger,
     -10,
     10,
     14,
     "SaturationShadows",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "saturation-shadows",
     "saturation of shadows, in tenths of the way to full (positive) or no (negative) saturation",
     230,
     Control::kLinearSlider,
     SliderText::kSigned,
     "Adjusts the color saturation of the shadows relative to the value set with the Color Saturation "
     "slider.",
     -10,
     10,
     0,
     0,
     14,
     EngineUse::kRender},
    {"highlightsSmoothing",
     &P::highlightsSmoothing,
     FourChar("SmHL"),
     nullptr,
     nullptr,
     DescriptorForm::kInteger,
     0,
     100,
     9,
     "HighlightsSmoothing",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "highlights-smoothing",
     "smoothing of highlights, in percent of the tones above the middle that follow the global curve",
     240,
     Control::kLinearSlider,
     SliderText::kDecimal,
     "Reduces the contrast enhancements in the highlights. \nThe value of the slider sets how much of the "
     "highlights range is affected.",
     0,
     100,
     0,
     0,
     9,
     EngineUse::kRender},
    {"shadowsSmoothing",
     &P::shadowsSmoothing,
     FourChar("SmSH"),
     nullptr,
     nullptr,
     DescriptorForm::kInteger,
     0,
     100,
     10,
     "ShadowsSmoothing",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "shadows-smoothing",
     "smoothing of shadows, in percent of the tones below the middle that follow the global curve",
     250,
     Control::kLinearSlider,
     SliderText::kDecimal,
     "Reduces the contrast enhancements in the shadows. The value of the slider sets how much of the shadows "
     "range is affected. ",
     0,
     100,
     0,
     0,
     10,
     EngineUse::kRender},
    {"shadowsClipping",
     &P::shadowsClipping,
     FourChar("ClSH"),
     nullptr,
     nullptr,
     DescriptorForm::kInteger,
     0,
     100,
     11,
     "ShadowsClipping",
     nullptr,
     XmpForm::kInteger,
     XmpText::kInteger,
     "shadows-clipping",
     "clipping of shadows, in percent of the tones below the middle drawn towards black",
     260,
     Control::kLinearSlider,
     SliderText::kDecimal,
     "Controls the clipping of the shadows. The value of the slider sets how much of the shadows range is "
     "clipped.",
     0,
     100,
     0,
     0,
     11,
     EngineUse::kRender},
    {"wrap360",
     nullptr,
     FourChar("W360"),
     nullptr,
     nullptr,
     DescriptorForm::kFlag,
     0,
     1,
     -1,
     nullptr,
     nullptr,
     XmpForm::kNone,
     XmpText::kNone,
     "wrap360",
     "the image wraps around horizontally (360-degree panorama)",
     300,
     Control::kCheckBox,
     SliderText::kNone,
     "Checking this option makes both ends (left and right sides) of an equirectangular image "
     "continuous.\nOnly "
     "check this option for a 360 degree spherical image intended to be viewed in a panorama viewer.",
     0,
     1,
     0,
     0,
     -1,
     EngineUse::kWrap},
};
inline constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);
static_assert(kSettingCount == kAdjustableFieldCount + 1);

// The entry of a scripting key, or null.
const SettingInfo* FindByKey(uint32_t key);
// The entry of a block field, by its position among the fifteen (block order), or null.
const SettingInfo* FindByMember(int32_t ToneMappingParameters::*member);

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

// A settings file's value of the field and back; offsets saturate to int32.
int32_t XmpFromField(const SettingInfo& s, int32_t field);
int32_t FieldFromXmp(const SettingInfo& s, int32_t value);

// The dialog's slider positions. The clip sliders map 0..100 non-linearly onto 0..200000 (position 30 is
// 5000, the default white point); the others are linear from the low end.
int32_t SliderMaximum(const SettingInfo& s);
int32_t PositionFromValue(const SettingInfo& s, int32_t value);
int32_t ValueFromPosition(const SettingInfo& s, int32_t position);
int32_t ClipFromSlider(int32_t position);
int32_t SliderFromClip(int32_t value);

// Defaults of the fifteen fields and the flag for a document of that kind, other flags untouched.
void SetDefaults(ToneMappingParameters& p, bool sixteenBit);
// The fifteen fields limited to their stored ranges; values inside pass unchanged, the flags too.
ToneMappingParameters Clamped(const ToneMappingParameters& p);

// The engine's values of the settings that are stage arguments.
int32_t CompressionLevel(int32_t luminosity);   // trunc(0.6 luminosity + 1)
float SmoothingOffset(int32_t microSmoothing);  // m / 15 up to 11, then (m - 11) / 10 + 0.7333

}  // namespace params
