// tonemap:tone-mapping, the filter module as a GEGL operation: a module for GEGL's plug-in folder that GIMP 3
// offers under Filters (with its generated dialog, presets and non-destructive use) and the gegl command line
// runs in graphs. Its properties are the settings of the params/ table under their command-line names; the
// whole input is one document of the host (linear float in the input's colour space, alpha left alone),
// tone-mapped by ToneMapping.so from a folder beside GEGL's plug-in folder.
#include <dlfcn.h>
#include <gegl-plugin.h>
#include <gegl.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "host/gimp/module_run.h"
#include "host/gimp/picture.h"
#include "host/gimp/plugin_settings.h"

namespace {

using namespace gimp;
using tonemap::Settings;

// The module's folder: GEGL-DATA/plug-ins/tonemap-gegl.so finds GEGL-DATA/tonemap-gegl/ToneMapping.so,
// outside the plug-in folder, where GEGL would take it for one of its own modules.
std::filesystem::path ModuleFolder() {
    Dl_info info{};
    // Looks up the library that contains this very function, which gives the plug-in's own path
    // wherever it is installed. If that fails, the empty path is returned.
    if (dladdr(reinterpret_cast<void*>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::filesystem::path self(info.dli_fname);
    return self.parent_path().parent_path() / self.stem();
}

// The parent has to be the first member, because GObject treats a pointer to the instance as a
// pointer to its parent. GObject allocates the memory without running C++ constructors, so the
// array is held by pointer, created in InstanceInit and deleted in Finalize.
struct ToneMappingOperation {
    GeglOperationFilter parent;
    std::array<double, kSettingCount>* values;  // the properties as procedure arguments
};
struct ToneMappingOperationClass {
    GeglOperationFilterClass parent;
};

GType gOperationType = 0;
// Set in ClassInit and needed by Finalize to pass the call on to the parent class.
gpointer gParentClass = nullptr;

// An unchecked cast that works because the parent structure comes first; the object must be an
// instance of this type.
ToneMappingOperation* Self(gpointer object) {
    return reinterpret_cast<ToneMappingOperation*>(object);
}

// Property ids start at 1, so id 1 goes to slot 0. Every kind of value is kept as a double, with a
// boolean stored as 1 or 0, which gives the array the form ValuesFromArguments takes.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    const int i = static_cast<int>(id) - 1;
    if (i < 0 || i >= kSettingCount) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    double& v = (*Self(object)->values)[i];
    if (G_VALUE_HOLDS_BOOLEAN(value))
        v = g_value_get_boolean(value) ? 1 : 0;
    else if (G_VALUE_HOLDS_INT(value))
        v = g_value_get_int(value);
    else
        v = g_value_get_double(value);
}

// The reverse of SetProperty: the type of the GValue decides how the stored double is returned,
// and anything but 0 counts as true.
void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    const int i = static_cast<int>(id) - 1;
    if (i < 0 || i >= kSettingCount) {
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
        return;
    }
    const double v = (*Self(object)->values)[i];
    if (G_VALUE_HOLDS_BOOLEAN(value))
        g_value_set_boolean(value, v != 0);
    else if (G_VALUE_HOLDS_INT(value))
        g_value_set_int(value, static_cast<int>(v));
    else
        g_value_set_double(value, v);
}

// Frees what InstanceInit allocated and then calls the parent's finalize, which has to come last
// because it releases the instance itself.
void Finalize(GObject* object) {
    delete Self(object)->values;
    G_OBJECT_CLASS(gParentClass)->finalize(object);
}

// Asks for the same format on both pads, so that Process can write its result in the layout it
// read. Alpha is requested if the input has it or if there is no known input yet; in the latter
// case the null space means babl's default.
void Prepare(GeglOperation* operation) {
    const Babl* source = gegl_operation_get_source_format(operation, "input");
    const bool alpha = source == nullptr || babl_format_has_alpha(source);
    const Babl* space = source != nullptr ? babl_format_get_space(source) : nullptr;
    const Babl* format = babl_format_with_space(alpha ? "RGBA float" : "RGB float", space);
    gegl_operation_set_format(operation, "input", format);
    gegl_operation_set_format(operation, "output", format);
}

// A tone mapper needs the whole picture for any part of its result.
GeglRectangle WholeInput(GeglOperation* operation, const gchar* /*pad*/, const GeglRectangle* /*roi*/) {
    const GeglRectangle* box = gegl_operation_source_get_bounding_box(operation, "input");
    // Without an input the box is empty, which Process accepts as nothing to do.
    return box != nullptr ? *box : GeglRectangle{0, 0, 0, 0};
}
// Declares the whole result as the region to cache, so that one run can serve later requests for
// other parts of the picture.
GeglRectangle CachedRegion(GeglOperation* operation, const GeglRectangle* roi) {
    return WholeInput(operation, "input", roi);
}

// Computes the whole input whatever region was asked for. Each failure is logged and returns
// FALSE; the output is written only after the filter has succeeded.
gboolean Process(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output,
                 const GeglRectangle* /*roi*/, gint /*level*/) {
    const GeglRectangle box = WholeInput(operation, "input", nullptr);
    if (box.width <= 0 || box.height <= 0) return TRUE;
    SettingValues values;
    std::string error;
    // Settings are checked before the module is loaded, so bad values fail early.
    if (!ValuesFromArguments(*Self(operation)->values, values, error)) {
        g_warning("tonemap:tone-mapping: %s", error.c_str());
        return FALSE;
    }
    // Each call gets a session of its own, released on return, so no module state carries over
    // between runs.
    std::unique_ptr<host_core::HostSession> session = LoadModule(error, ModuleFolder());
    if (!session) {
        g_warning("tonemap:tone-mapping: %s", error.c_str());
        return FALSE;
    }
    PictureFormat format;
    format.depth = 32;
    // The format chosen in Prepare, which is 32-bit float to match the depth above.
    format.format = gegl_operation_get_format(operation, "input");
    format.alpha = babl_format_has_alpha(format.format);
    const Area area{box.x, box.y, box.width, box.height};
    // GEGL calls this function from C code, through which a C++ exception must not pass; it
    // becomes a warning and FALSE.
    try {
        // The requested size equals the area, so the samples are read at full size, unlike those
        // for a preview.
        Samples samples = ReadSamples(input, area, format, area.width, area.height);
        host_core::Document document = DocumentOf(samples);
        session->SetProgressHook([operation](int32_t done, int32_t total) {
            // Guards the division while no total is known; afterwards 3 of 4 steps are reported as
            // 0.75.
            if (total > 0)
                gegl_operation_progress(operation, double(done) / double(total), const_cast<gchar*>(""));
        });
        const FilterOutcome outcome = RunFilter(*session, document, values, "the picture");
        if (!outcome.ok) {
            g_warning("tonemap:tone-mapping: %s", outcome.message.c_str());
            return FALSE;
        }
        // Puts the filtered colour into the samples that were read, which are then written to the
        // same area they came from.
        TakeColour(document, samples);
        WriteSamples(output, area, samples);
    } catch (const std::exception& e) {
        g_warning("tonemap:tone-mapping: %s", e.what());
        return FALSE;
    }
    return TRUE;
}

// Has to create the array before GObject applies the construct properties, since those arrive
// through SetProperty, which dereferences it.
void InstanceInit(GTypeInstance* instance, gpointer /*klass*/) {
    Self(instance)->values =
        new std::array<double, kSettingCount>(ArgumentsFromValues(tonemap::DefaultValues(32)));
}

void ClassInit(gpointer klass, gpointer /*data*/) {
    // Must be fetched here, as Finalize relies on it for every instance.
    gParentClass = g_type_class_peek_parent(klass);
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = SetProperty;
    object->get_property = GetProperty;
    object->finalize = Finalize;

    // Names, ranges, defaults and help from the settings table; strings live as long as the process.
    static const std::vector<std::string> labels = [] {
        // Built once and kept in a static, because the property descriptions below hold pointers
        // into these strings instead of copies.
        std::vector<std::string> out;
        for (int i = 0; i < kSettingCount; ++i) out.push_back(SettingLabel(i));
        return out;
    }();
    const std::array<double, kSettingCount> defaults = ArgumentsFromValues(tonemap::DefaultValues(32));
    // G_PARAM_CONSTRUCT makes GObject set every property to its default when an instance is
    // created. G_PARAM_STATIC_STRINGS stops it from copying the names and texts, so these must
    // never move or be freed.
    const auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS);
    for (int i = 0; i < kSettingCount; ++i) {
        const tonemap::SettingOption& s = Settings()[i];
        const char* name = SettingArguments()[i].name.c_str();
        const char* nick = labels[i].c_str();
        const char* blurb = SettingArguments()[i].description.c_str();
        GParamSpec* spec = nullptr;
        // The type chosen here is the one SetProperty and GetProperty find in the GValue: boolean
        // for the flag, double for fractional settings and int for the others.
        if (i == tonemap::kWrap360)
            spec = g_param_spec_boolean(name, nick, blurb, defaults[i] != 0, flags);
        else if (i == tonemap::kLightSmoothing)
            spec = g_param_spec_int(name, nick, blurb, -2, 2, static_cast<int>(defaults[i]), flags);
        else if (s.isFloat)
            spec = g_param_spec_double(name, nick, blurb, s.low, s.high, defaults[i], flags);
        else
            spec = g_param_spec_int(name, nick, blurb, static_cast<int>(s.low), static_cast<int>(s.high),
                                    static_cast<int>(defaults[i]), flags);
        // GObject reserves id 0, hence the shift by one that SetProperty and GetProperty take
        // back.
        g_object_class_install_property(object, static_cast<guint>(i + 1), spec);
    }

    GeglOperationClass* operation = GEGL_OPERATION_CLASS(klass);
    operation->prepare = Prepare;
    operation->get_required_for_output = WholeInput;
    operation->get_cached_region = CachedRegion;
    // With threading on, GEGL would split the region among several calls, and each of them would
    // filter the whole picture.
    operation->threaded = FALSE;
    GEGL_OPERATION_FILTER_CLASS(klass)->process = Process;
    // GIMP 3 puts an operation with a menu path into its menus, with its generated dialog.
    gegl_operation_class_set_keys(operation, "name", "tonemap:tone-mapping", "title", "Tone Mapping",
                                  "categories", "generic", "gimp:menu-path", "<Image>/Filters/Generic",
                                  "gimp:menu-label", "Tone Mapping...", "description",
                                  "Compresses the dynamic range of an HDR picture with gradient-domain tone "
                                  "mapping (the Tone Mapping filter module)",
                                  nullptr);
}

// Lets GEGL compare the ABI the module was built for with its own before it uses the module.
const GeglModuleInfo kModuleInfo = {GEGL_MODULE_ABI_VERSION};

}  // namespace

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo* gegl_module_query(GTypeModule* /*module*/) {
    return &kModuleInfo;
}

// Gives GEGL the sizes of the two structures and the functions that set up the class and each
// instance. A type id of 0 means that registration failed, which is reported as FALSE.
G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule* module) {
    const GTypeInfo info = {
        sizeof(ToneMappingOperationClass), nullptr, nullptr,      ClassInit, nullptr, nullptr,
        sizeof(ToneMappingOperation),      0,       InstanceInit, nullptr};
    gOperationType = gegl_module_register_type(module, GEGL_TYPE_OPERATION_FILTER, "TonemapToneMapping",
                                               &info, GTypeFlags(0));
    return gOperationType != 0;
}

}  // extern "C"
