// tonemap-gimp: the filter module inside GIMP 2.10. GIMP starts this program; it registers one procedure
// (Filters > the module's category > the module's name), and when it runs, loads ToneMapping.so from beside
// itself, offers it the drawable (or the selection's bounds) as a document of the host, and writes the
// result through the shadow buffer as one undo step, masked by the selection.
#include <libgimp/gimp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/gimp/dialog.h"
#include "host/gimp/module_run.h"
#include "host/gimp/picture.h"
#include "host/gimp/plugin_settings.h"
#include "resources/pipl_parser.h"
#include "resources/plugin_properties.h"

namespace {

using namespace gimp;

// Run also keeps the last settings under this name and StartingValues looks them up by it, so
// those calls must go on sharing one string.
constexpr char kProcedure[] = "plug-in-tone-mapping";
constexpr char kStateFile[] = "tonemap-registry.json";
// Settings follow these three, so setting i arrives in param[3 + i]. Query builds its list in the
// same order.
constexpr int kFixedArguments = 3;  // run-mode, image, drawable

// The menu's category and item as the module's property list names them.
PiplInfo ModuleProperties() {
    const std::vector<uint8_t> bytes = BuildPropertyList(kThisArch);
    // A list that does not parse yields an empty PiplInfo, which Query answers with its own label
    // and the plain Filters menu.
    return ParsePropertyList(bytes).value_or(PiplInfo{});
}

void Query() {
    std::vector<GimpParamDef> args = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
         const_cast<gchar*>(
             "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), RUN-WITH-LAST-VALS (2) }")},
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Input drawable")},
    };
    // The loop must bind by reference: the definitions keep raw pointers into the strings of the
    // static vector, and a copied element would be gone before gimp_install_procedure reads them.
    for (const SettingArgument& a : SettingArguments())
        args.push_back({a.isFloat ? GIMP_PDB_FLOAT : GIMP_PDB_INT32, const_cast<gchar*>(a.name.c_str()),
                        const_cast<gchar*>(a.description.c_str())});
    const PiplInfo info = ModuleProperties();
    const std::string label = info.name.empty() ? "Tone Mapping..." : info.name;
    gimp_install_procedure(
        kProcedure, "Compresses the dynamic range of an HDR image with gradient-domain tone mapping",
        "Runs the Tone Mapping filter module on the layer (or the selection's bounds, masked by the "
        "selection) of a 16-bit or floating-point RGB image. The arguments are the filter's settings as its "
        "dialog shows them.",
        "Tone Mapping developers", "Tone Mapping developers", "2026", label.c_str(), "RGB*", GIMP_PLUGIN,
        static_cast<gint>(args.size()), 0, args.data(), nullptr);
    // A category "X" gives "<Image>/Filters/X"; without one the item sits directly in Filters.
    const std::string menu =
        std::string("<Image>/Filters") + (info.category.empty() ? "" : "/" + info.category);
    gimp_plugin_menu_register(kProcedure, menu.c_str());
}

// Integer images are read as stored, float, half, 32-bit integer and double ones as linear float.
PictureFormat FormatOf(GimpPrecision precision, bool alpha, const Babl* drawableFormat) {
    // The two integer depths pass on whether their stored numbers are linear light, because the
    // values are not converted on reading. Everything else falls to the default, where GEGL
    // converts to linear float.
    switch (precision) {
        case GIMP_PRECISION_U8_LINEAR:
        case GIMP_PRECISION_U8_GAMMA:
            return FormatFor(8, precision == GIMP_PRECISION_U8_LINEAR, alpha, drawableFormat);
        case GIMP_PRECISION_U16_LINEAR:
        case GIMP_PRECISION_U16_GAMMA:
            return FormatFor(16, precision == GIMP_PRECISION_U16_LINEAR, alpha, drawableFormat);
        default:
            return FormatFor(32, true, alpha, drawableFormat);
    }
}

std::filesystem::path StateFile() {
    return std::filesystem::path(gimp_directory()) / kStateFile;
}

// The values the dialog starts from: those of the last run in this GIMP session, else the module's last-used
// store, else its first-run values for the image.
SettingValues StartingValues(host_core::HostSession& session, const SettingValues& defaults) {
    SettingValues values = defaults;
    // The size is 0 until a run in this session has stored something, and then the registry is
    // tried.
    const int size = gimp_get_data_size(kProcedure);
    if (size > 0) {
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        gimp_get_data(kProcedure, bytes.data());
        // A failed restore leaves `values` as it was, so the fallback below still starts from the
        // defaults.
        if (RestoreValues(bytes.data(), bytes.size(), values)) return values;
    }
    if (const host_core::DescriptorRegistry::Entry* e = session.registry().Get(params::kUniqueString)) {
        SettingValues stored;
        std::string ignored;
        if (tonemap::ValuesOf(e->descriptor, stored, ignored)) {
            // Clamping comes before the overlay so that the limits are applied to the stored
            // values alone. A descriptor that cannot be read leaves the defaults in place, and its
            // error text is dropped.
            tonemap::ClampToRanges(stored);
            tonemap::Overlay(values, stored);
        }
    }
    return values;
}

// As constructed it means success without text, which is what `return {}` at the end of Run relies
// on. A message becomes a second return value in RunProcedure.
struct Reply {
    GimpPDBStatusType status = GIMP_PDB_SUCCESS;
    std::string message;
};

// Checks the drawable, loads the module, settles the values by run mode, then reads, filters and
// writes back. Pixels reach the drawable only at the merge near the end, so an earlier return
// leaves the layer unchanged. The caller must have checked that the three fixed arguments exist.
Reply Run(const GimpParam* param, int nparams) {
    const auto mode = static_cast<GimpRunMode>(param[0].data.d_int32);
    const gint32 image = param[1].data.d_image;
    const gint32 drawable = param[2].data.d_drawable;
    if (!gimp_drawable_is_rgb(drawable))
        return {GIMP_PDB_EXECUTION_ERROR, "Tone Mapping works on RGB images: Image > Mode > RGB."};
    Area area;
    // The bounds come back relative to the drawable, which is what the buffer calls below expect.
    // Without a selection they cover the whole drawable.
    if (!gimp_drawable_mask_intersect(drawable, &area.x, &area.y, &area.width, &area.height))
        return {GIMP_PDB_EXECUTION_ERROR, "The selection does not touch the layer: nothing to tone-map."};
    const PictureFormat format = FormatOf(gimp_image_get_precision(image), gimp_drawable_has_alpha(drawable),
                                          gimp_drawable_get_format(drawable));
    const bool selection = !gimp_selection_is_empty(image);
    const std::string what = selection ? "the selection" : "the layer";

    std::string error;
    std::unique_ptr<host_core::HostSession> session = LoadModule(error);
    if (!session) return {GIMP_PDB_EXECUTION_ERROR, error};
    // The store has to be open before StartingValues asks it for the last-used settings. A corrupt
    // one is reported and the run goes on.
    const host_core::RegistryLoadReport report = session->registry().Open(StateFile());
    if (report.status == host_core::RegistryLoad::kCorrupt) g_message("%s", report.message.c_str());

    // 8-bit images take the 32-bit defaults too, as there are just two sets.
    const SettingValues defaults = tonemap::DefaultValues(format.depth == 16 ? 16 : 32);
    SettingValues values = defaults;
    if (mode == GIMP_RUN_NONINTERACTIVE) {
        // The count is checked before the loop reads beyond the fixed arguments. The other run
        // modes do not touch those entries, so they may be called with three arguments.
        if (nparams != kFixedArguments + kSettingCount)
            return {GIMP_PDB_CALLING_ERROR, std::string(kProcedure) + " takes " +
                                                std::to_string(kFixedArguments + kSettingCount) +
                                                " arguments"};
        std::array<double, kSettingCount> numbers{};
        for (int i = 0; i < kSettingCount; ++i) {
            const GimpParam& p = param[kFixedArguments + i];
            // The union member must match the type Query registered for this setting, so both
            // places ask the same isFloat.
            numbers[i] = SettingArguments()[i].isFloat ? p.data.d_float : double(p.data.d_int32);
        }
        if (!ValuesFromArguments(numbers, values, error)) return {GIMP_PDB_CALLING_ERROR, error};
    } else {
        values = StartingValues(*session, defaults);
        // An 8-bit image goes straight to the module, which refuses it with its own message.
        if (mode == GIMP_RUN_INTERACTIVE && format.depth != 8) {
            // The dialog borrows this buffer reference; it is given back before the answer is
            // looked at, so cancelling releases it as well.
            DialogInput input{gimp_drawable_get_buffer(drawable), area, format, defaults};
            const bool ok = RunDialog(input, values);
            g_object_unref(input.buffer);
            if (!ok) return {GIMP_PDB_CANCEL, ""};
        }
    }

    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    // Asking for the area's own size keeps the scale at 1, so the samples are read without
    // resampling. They are a copy, which is why the buffer can be released at once.
    Samples samples = ReadSamples(buffer, area, format, area.width, area.height);
    g_object_unref(buffer);
    host_core::Document document = DocumentOf(samples);

    gimp_progress_init("Tone Mapping");
    session->SetProgressHook([](int32_t done, int32_t total) {
        // The test keeps a total of 0 from causing a division by zero.
        if (total > 0) gimp_progress_update(double(done) / double(total));
    });
    const FilterOutcome outcome = RunFilter(*session, document, values, what);
    // Shown before the outcome is examined, so that registry warnings also appear after a
    // cancelled or failed run.
    for (const std::string& w : session->registry().warnings()) g_message("%s", w.c_str());
    // Cancelling comes first because such an outcome is not ok either, yet it carries no message
    // to show.
    if (outcome.cancelled) return {GIMP_PDB_CANCEL, ""};
    if (!outcome.ok) return {GIMP_PDB_EXECUTION_ERROR, outcome.message};

    // `samples` still holds the alpha read earlier; replacing just the colour lets the whole block
    // be written back with its transparency unchanged.
    TakeColour(document, samples);
    GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
    WriteSamples(shadow, area, samples);
    g_object_unref(shadow);
    gimp_progress_update(1.0);
    // The shadow buffer must be completely written by now. The merge applies the selection mask,
    // and TRUE records an undo step; the update afterwards tells GIMP which area to redraw.
    gimp_drawable_merge_shadow(drawable, TRUE);
    gimp_drawable_update(drawable, area.x, area.y, area.width, area.height);
    if (mode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
    // Reached after a successful run only, so a cancelled or failed one does not change what the
    // next dialog or repeat starts from. Scripted runs are remembered as well.
    const StoredValues stored = StoreValues(values);
    gimp_set_data(kProcedure, &stored, sizeof stored);
    return {};
}

void RunProcedure(const gchar* /*name*/, gint nparams, const GimpParam* param, gint* nreturn_vals,
                  GimpParam** return_vals) {
    // libgimp reads the reply after this function has returned, so the array and the text it
    // points to must outlive the call.
    static GimpParam reply[2];
    static std::string message;
    *return_vals = reply;
    *nreturn_vals = 1;
    reply[0].type = GIMP_PDB_STATUS;
    reply[0].data.d_status = GIMP_PDB_SUCCESS;
    // Run reads param[0] to param[2] without checking, so shorter calls stop here.
    if (nparams < kFixedArguments) {
        reply[0].data.d_status = GIMP_PDB_CALLING_ERROR;
        return;
    }
    // GEGL has to be initialised before Run asks for buffers or babl formats.
    gegl_init(nullptr, nullptr);
    Reply r;
    // Nothing may escape into libgimp's C frames.
    try {
        r = Run(param, nparams);
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise take it and lose
        // the plainer wording.
        r = {GIMP_PDB_EXECUTION_ERROR, "Not enough memory to tone-map this image."};
    } catch (const std::exception& e) {
        r = {GIMP_PDB_EXECUTION_ERROR, std::string("Tone Mapping failed: ") + e.what()};
    }
    reply[0].data.d_status = r.status;
    if (!r.message.empty()) {
        // `r` ends with this function, so its text is moved to the static string before the
        // pointer is handed out.
        message = r.message;
        reply[1].type = GIMP_PDB_STRING;
        reply[1].data.d_string = const_cast<gchar*>(message.c_str());
        *nreturn_vals = 2;
    }
}

}  // namespace

// The two null entries are the optional init and quit callbacks.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, Query, RunProcedure};

// Expands to the program's main function, which passes PLUG_IN_INFO to libgimp.
MAIN()
