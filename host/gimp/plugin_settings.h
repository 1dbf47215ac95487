// The filter's settings as the GIMP plug-in offers them: one procedure argument per setting (the shown
// values of the dialog, which are the scripting descriptor's), the values kept for Repeat, and the size of
// the dialog's preview. Nothing here calls GIMP.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/tonemap/settings_values.h"

namespace gimp {

using tonemap::kSettingCount;
using tonemap::SettingValues;

// A procedure argument after run-mode, image and drawable, in the table's order.
struct SettingArgument {
    std::string name;         // "white-clip"
    bool isFloat;             // FLOAT, else INT32
    std::string description;  // the help text with the range and the defaults
};
const std::vector<SettingArgument>& SettingArguments();

// The name a dialog shows: "White clip", "360-degree panorama".
std::string SettingLabel(int index);

// The arguments as numbers into a complete set of values; false and a message naming the argument and its
// range for a value outside it or a fraction where a whole number is wanted.
bool ValuesFromArguments(const std::array<double, kSettingCount>& arguments, SettingValues& values,
                         std::string& error);
std::array<double, kSettingCount> ArgumentsFromValues(const SettingValues& complete);

// What gimp_set_data keeps for Repeat and Re-show: a fixed layout, checked on the way back.
struct StoredValues {
    uint32_t magic;
    uint32_t count;
    double values[kSettingCount];
};
StoredValues StoreValues(const SettingValues& complete);
// False (values untouched) for bytes of another size or layout, or values outside the ranges.
bool RestoreValues(const void* bytes, size_t size, SettingValues& values);

// The preview of the whole picture: the picture reduced to fit `box` x `box`, never enlarged, and no side
// below the filter's smallest image (100) while the picture has that much.
struct PreviewSize {
    int width;
    int height;
};
PreviewSize PreviewSizeFor(int width, int height, int box);

}  // namespace gimp
