/*
 * Finds sliders by control id and leaves the conversions between value, position and text to
 * params, passing each slider's settings-table entry.
 */
#include "module/win32/dialog_values.h"

const SliderInfo* FindSlider(int id) {
    // The returned pointer is into the constexpr table, so it stays valid.
    for (const SliderInfo& slider : kSliders)
        if (slider.id == id) return &slider;
    return nullptr;
}

int32_t PositionFromValue(const SliderInfo& slider, int32_t value) {
    return params::PositionFromValue(*slider.setting, value);
}

int32_t ValueFromPosition(const SliderInfo& slider, int32_t position) {
    return params::ValueFromPosition(*slider.setting, position);
}

std::string SliderValueText(const SliderInfo& slider, int32_t position) {
    return params::SliderValueText(*slider.setting, position);
}

const char* LightSmoothingWord(int32_t value) {
    const params::SmoothingChoice* choice = params::LightSmoothingChoice(value);
    // On null, ShowLightSmoothing unchecks all five buttons and leaves the word as it was.
    return choice != nullptr ? choice->word : nullptr;
}
