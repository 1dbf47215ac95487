// tonemap: tone-maps HDR image files through the filter module, the way an image editor runs the filter from
// a recorded action: the file becomes a document, the settings travel as the scripting descriptor of Start
// (no dialog), and the module's result is written back in the format the output name asks for.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/core/host_session.h"
#include "host/core/registry.h"
#include "host/image_io/colour_profile.h"
#include "host/image_io/image_io.h"
#include "host/tonemap/module_inspection.h"
#include "host/tonemap/progress.h"
#include "host/tonemap/settings_values.h"
#include "settings/settings_mapping.h"
#include "text/utf8.h"

namespace fs = std::filesystem;
using namespace tonemap;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char* const kLastUsedKey = params::kUniqueString;

std::atomic<bool> gInterrupted{false};
extern "C" void OnInterrupt(int) {
    gInterrupted.store(true);
}

void Error(const std::string& text) { utf8::Print(stderr, "tonemap: " + text + "\n"); }

// Names are UTF-8 text inside; paths are made from them only through utf8::ToPath.
std::string Quoted(const std::string& name) { return "'" + name + "'"; }
std::string Quoted(const fs::path& path) { return Quoted(utf8::FromPath(path)); }

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Where the module file is looked for when --module is not given.
std::vector<fs::path> ModuleCandidates() {
    std::vector<fs::path> out;
    if (const std::string env = utf8::Environment("TONEMAP_MODULE"); !env.empty()) out.push_back(utf8::ToPath(env));
#ifdef _WIN32
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (length > 0 && length < MAX_PATH) out.push_back(fs::path(self).parent_path() / "ToneMapping.8bf");
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        out.push_back(self.parent_path() / "ToneMapping.so");
        out.push_back(self.parent_path() / ".." / "lib" / "tonemap" / "ToneMapping.so");
    }
#ifdef TONEMAP_BUILD_MODULE
    out.emplace_back(TONEMAP_BUILD_MODULE);
#endif
#endif
    return out;
}

// The module file a command works on: the one given, else the first candidate that exists (empty: none).
fs::path ChosenModule(const std::string& given) {
    if (!given.empty()) return utf8::ToPath(given);
    for (const fs::path& c : ModuleCandidates()) {
        std::error_code ec;
        if (fs::exists(c, ec)) return c;
    }
    return {};
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

#ifdef _WIN32
// Ctrl-C and Ctrl-Break stop the run through the filter's abort test. Closing the console ends the process
// once the handler returns: it waits, so that the run can remove its temporary file (the system allows a
// few seconds).
BOOL WINAPI OnConsoleEvent(DWORD event) {
    gInterrupted.store(true);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(10000);
    return TRUE;
}
#endif

void CatchInterrupts() {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::signal(SIGTERM, OnInterrupt);
#else
    struct sigaction action{};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

struct Outcome {
    bool ok = false;
    bool cancelled = false;
};

struct Job {
    fs::path input;
    std::vector<fs::path> outputs;
};

bool SamePath(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
    return fs::weakly_canonical(a, ec) == fs::weakly_canonical(b, ec);
}

// The range check of a setting, with a message that names the range as --help shows it.
CLI::Validator ShownRange(int index) {
    const SettingOption& s = Settings()[index];
    return CLI::Validator(
        [s, index](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0') return "";  // the conversion reports non-numbers
            if (v >= s.low && v <= s.high) return "";
            return text + " is outside " + RangeText(index);
        },
        "");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    CLI::App app{"Tone-maps HDR images (OpenEXR, Radiance HDR, PFM, PNG) through the Tone Mapping filter."};
#else
    CLI::App app{"Tone-maps HDR images (OpenEXR, Radiance HDR, PFM, TIFF, PNG) through the Tone Mapping filter."};
#endif
    app.get_formatter()->column_width(36);
    app.name("tonemap");  // not the path it was started by
    app.set_version_flag("--version", std::string("tonemap ") + TONEMAP_VERSION,
                         "print the program name and version (tonemap " TONEMAP_VERSION ") and exit");
    // "/..." is a path, never an option, on every system.
    app.allow_windows_style_options(false);
    app.footer(
        "Settings are the values the filter's dialog shows. Output formats follow the file name: .exr .hdr .pfm\n"
        "keep linear float (.tif too with --bits 32); .png .jpg .tif get display values (a float image's result\n"
        "encoded with the 1/2.2 exponent; a 16-bit image's samples as they are). Grayscale files are tone-mapped\n"
        "as RGB with three equal channels and written as RGB. Alpha and further channels come back untouched, by\n"
        "name; a format that cannot hold one leaves it out with a note. The filter sees straight colour: OpenEXR's\n"
        "colour (associated with alpha) is divided by alpha on reading and multiplied again for OpenEXR outputs.\n"
        "Presets and actions: an action's settings win over a preset's, options given win over both.\n"
#ifdef _WIN32
        "This Windows build reads and writes no TIFF files, reads no DWA-compressed OpenEXR files and carries no\n"
        "metadata over.\n"
#endif
        "Exit status: 0 done, 1 a file failed, 2 bad command line, 130 interrupted (Ctrl-C).");

    std::vector<std::string> inputs;
    std::string output, outDir, depth = "auto", preset, savePreset, record, action, moduleFile, state;
    std::vector<std::string> formats;
    int bits = 0, quality = 0;
    bool half = false, remember = false, quiet = false, verbose = false, timings = false, printSettings = false;
    double memoryLimitMiB = 0;
    int threads = 0;
    std::string compression;

    app.add_option("INPUT", inputs, "image files to tone-map");
    app.add_option("-o,--output", output, "output file (one input); the format follows its extension");
    app.add_option("--out-dir", outDir, "folder for the outputs of several inputs (must exist)");
    app.add_option("--format", formats, "with --out-dir: extensions written per input, e.g. png,exr (default png)")
        ->delimiter(',');
    app.add_option("--depth", depth, "document depth: auto (from the file), 16 (promotes 8-bit files) or 32")
        ->check(CLI::IsMember({"auto", "16", "32"}))
        ->capture_default_str();
    app.add_option("--bits", bits, "sample bits of PNG/TIFF outputs: 8 or 16 (default 16; JPEG is 8); 32 gives float TIFF")
        ->check(CLI::IsMember({8, 16, 32}));
    app.add_flag("--half", half, "half floats in EXR outputs");
    app.add_option("--quality", quality, "JPEG quality, 1..100 (default 95)")->check(CLI::Range(1, 100));
    app.add_option("--compression", compression,
                   "PNG: zlib level 0 (fastest) to 9 (smallest), default 1; EXR: none, rle, zips, zip (default)"
#ifndef _WIN32
                   " or piz; TIFF: none, lzw or zip (default)"
#endif
                   )
        ->type_name("LEVEL|METHOD");

    // The filter's settings, as the dialog shows them.
    std::array<std::optional<int>, kSettingCount> intValues;
    std::array<std::optional<double>, kSettingCount> floatValues;
    std::optional<std::string> lightSmoothingWord;
    bool wrapFlag = false, noWrapFlag = false;
    CLI::Option* noWrapOption = nullptr;
    std::array<CLI::Option*, kSettingCount> settingOptions{};
    const SettingValues defaults = DefaultValues(32);
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingOption& s = Settings()[i];
        const std::string name = std::string("--") + s.option;
        std::string help = s.help;
        CLI::Option* o = nullptr;
        if (i == kWrap360) {
            // Two flags rather than a negated one, whose default CLI11 would print as "{false}".
            CLI::Option* off = app.add_flag("--no-wrap360", noWrapFlag,
                                            "the image does not wrap around (default, except for OpenEXR "
                                            "latitude-longitude maps)");
            off->group("Settings");
            o = app.add_flag("--wrap360", wrapFlag, std::string(s.help) + " (default off)")->excludes(off);
            noWrapOption = off;
        } else if (i == kLightSmoothing) {
            o = app.add_option(name, lightSmoothingWord, help + ": very-low, low, medium, high, very-high (default " +
                                                     FormatValue(i, *defaults[i]) + ")")
                    ->check(CLI::IsMember(LightSmoothingWords()));
        } else if (s.isFloat) {
            o = app.add_option(name, floatValues[i],
                               help + ", " + RangeText(i) + " (default " + FormatValue(i, *defaults[i]) + ")")
                    ->check(ShownRange(i));
        } else {
            std::string def = FormatValue(i, *defaults[i]);
            if (i == kStrength) def += "; " + FormatValue(i, *DefaultValues(16)[i]) + " for 16-bit images";
            o = app.add_option(name, intValues[i], help + ", " + RangeText(i) + " (default " + def + ")")
                    ->check(ShownRange(i));
        }
        o->type_name(s.isFloat ? "X" : i == kLightSmoothing ? "WORD" : i == kWrap360 ? "" : "N");
        o->group("Settings");
        settingOptions[i] = o;
    }

    app.add_option("--preset", preset, "load settings from an XMP settings file (it holds no --wrap360)")
        ->group("Settings files");
    app.add_option("--save-preset", savePreset,
                   "write the effective settings as an XMP settings file; the format has no element for --wrap360")
        ->group("Settings files");
    app.add_option("--action", action,
                   "replay the settings of a recorded action (JSON, --wrap360 included); with --preset as well, the "
                   "action's settings win, and options given win over both")
        ->group("Settings files");
    app.add_flag("--print-settings", printSettings,
                 "print the settings each image was tone-mapped with as JSON (without an input: the settings a "
                 "float image would get)")
        ->group("Settings files");
    app.add_option("--record", record, "record the settings the filter returns as an action (JSON)")
        ->group("Settings files");
    app.add_flag("--remember", remember, "start from the settings of the previous remembering run, and keep these")
        ->group("Settings files");
    app.add_option("--state", state, "state file of the remembered settings (implies --remember)")
        ->group("Settings files");

    app.add_flag("-q,--quiet", quiet, "no progress and no summary, only errors");
    app.add_flag("-v,--verbose", verbose, "describe each document and print timings");
    app.add_flag("--timings", timings, "print the time of reading, filtering and writing each file");
    app.add_option("--module", moduleFile, "the filter module file (default: found beside tonemap or in the build)");
    std::string listModule, aboutModule;
    CLI::Option* listOption =
        app.add_option("--list", listModule, "print what the host reads from a module file's resources and exit")
            ->expected(0, 1)
            ->type_name("[MODULE]");
    CLI::Option* aboutOption =
        app.add_option("--about", aboutModule, "show the filter's About box and exit")->expected(0, 1)->type_name("[MODULE]");
    app.add_option("--memory-limit", memoryLimitMiB, "memory the filter may take, in MiB (default: no limit)")
        ->check(CLI::PositiveNumber);
    app.add_option("--threads", threads,
                   "threads for filtering, reading and writing (default: one per core); the result is the same "
                   "for every count")
        ->check(CLI::Range(1, 256));

    try {
#ifdef _WIN32
        // The narrow argv holds the system code page's version of the names; the wide command line all of them.
        (void)argc, (void)argv;
        const std::vector<std::string> arguments = utf8::CommandLineArguments();
        std::vector<const char*> pointers;
        for (const std::string& a : arguments) pointers.push_back(a.c_str());
        app.parse(static_cast<int>(pointers.size()), pointers.data());
#else
        app.parse(argc, argv);
#endif
    } catch (const CLI::ParseError& e) {
        // Help and errors may quote the names given.
        std::ostringstream out, err;
        const int code = app.exit(e, out, err);
        utf8::Print(stdout, out.str());
        utf8::Print(stderr, err.str());
        return code == 0 ? kExitOk : kExitUsage;
    }

    auto usage = [&](const std::string& text) {
        Error(text + " (see tonemap --help)");
        return kExitUsage;
    };
    if (listOption->count() > 0 || aboutOption->count() > 0) {
        if (listOption->count() > 0 && aboutOption->count() > 0) return usage("give either --list or --about");
        if (!inputs.empty()) return usage("--list and --about take no input files");
        const std::string given = listOption->count() > 0 ? listModule : aboutModule;
        const fs::path file = ChosenModule(given.empty() ? moduleFile : given);
        if (file.empty()) {
            Error("no module file found; pass it as --list MODULE (or --about MODULE)");
            return kExitFailed;
        }
        if (listOption->count() > 0) {
            ModuleListing listing;
            std::string error;
            if (!ReadModuleListing(file, listing, error)) {
                Error(error);
                return kExitFailed;
            }
            const std::string text = FormatModuleListing(listing);
            utf8::Print(stdout, text);
            return kExitOk;
        }
        std::string error;
        std::unique_ptr<tmhost::HostSession> session = tmhost::HostSession::Load(file, &error);
        if (!session) {
            Error(error);
            return kExitFailed;
        }
        const tmhost::RunResult r = ShowModuleAbout(*session);
        if (!r.ok()) {
            Error("the About box failed: " + r.message);
            return kExitFailed;
        }
        return kExitOk;
    }
    if (!state.empty()) remember = true;
    if (inputs.empty() && savePreset.empty() && !printSettings) return usage("no input file given");
    if (!inputs.empty()) {
        if (output.empty() == outDir.empty()) return usage("give either -o OUTPUT or --out-dir DIR");
        if (!output.empty() && inputs.size() > 1) return usage("-o takes one input; use --out-dir DIR for several");
        if (!formats.empty() && outDir.empty()) return usage("--format goes with --out-dir; -o takes its format from its name");
    }
    if (formats.empty()) formats = {"png"};
    WriteOptions writeOptions;
    writeOptions.bits = bits;
    writeOptions.half = half;
    writeOptions.quality = quality;
    writeOptions.compression = compression;

    // The output names, checked before any work.
    std::vector<Job> jobs;
    for (const std::string& in : inputs) {
        Job job{utf8::ToPath(in), {}};
        if (!output.empty()) {
            job.outputs.push_back(utf8::ToPath(output));
        } else {
            for (std::string f : formats) {
                if (!f.empty() && f[0] == '.') f.erase(0, 1);
                job.outputs.push_back(utf8::ToPath(outDir) / utf8::ToPath(utf8::FromPath(job.input.stem()) + "." + f));
            }
        }
        for (const fs::path& out : job.outputs) {
            OutputFormat format;
            std::string error;
            if (!OutputFormatFor(out, writeOptions, format, error)) return usage(error);
        }
        jobs.push_back(std::move(job));
    }
    if (!outDir.empty() && !inputs.empty() && !fs::is_directory(utf8::ToPath(outDir))) {
        Error("the output folder " + Quoted(outDir) + " does not exist; create it first");
        return kExitFailed;
    }

    // Settings of the command line: preset, then action, then the options given one by one.
    SettingValues given;
    std::vector<std::string> notes;
    if (!preset.empty()) {
        ToneMappingParameters p{};
        const int result = LoadSettingsFile(utf8::ToPath(preset), p);
        if (result <= 0) {
            Error("cannot load the preset " + Quoted(preset) + ": " + PresetLoadMessage(result));
            return kExitFailed;
        }
        SettingValues fromPreset = ValuesFromParameters(p, false);
        for (const std::string& w : ClampToRanges(fromPreset)) notes.push_back("preset " + Quoted(preset) + ": " + w);
        Overlay(given, fromPreset);
    }
    if (!action.empty()) {
        std::ifstream file(utf8::ToPath(action));
        if (!file) {
            Error("cannot read the action " + Quoted(action) + ": no such file or not readable");
            return kExitFailed;
        }
        nlohmann::json json = nlohmann::json::parse(file, nullptr, false);
        tmhost::Descriptor d;
        std::string error;
        SettingValues fromAction;
        if (json.is_discarded()) error = "not valid JSON";
        if (!error.empty() || !DescriptorFromAction(json, d, error) || !ValuesOf(d, fromAction, error)) {
            Error("cannot replay the action " + Quoted(action) + ": " + error);
            return kExitFailed;
        }
        for (const std::string& w : ClampToRanges(fromAction)) notes.push_back("action " + Quoted(action) + ": " + w);
        Overlay(given, fromAction);
    }
    for (int i = 0; i < kSettingCount; ++i) {
        if (settingOptions[i]->count() == 0 && !(i == kWrap360 && noWrapOption->count() > 0)) continue;
        if (i == kWrap360)
            given[i] = wrapFlag ? 1 : 0;
        else if (i == kLightSmoothing)
            given[i] = *LightSmoothingFromWord(*lightSmoothingWord);
        else if (Settings()[i].isFloat)
            given[i] = *floatValues[i];
        else
            given[i] = static_cast<int32_t>(*intValues[i]);
    }
    for (const std::string& n : notes)
        if (!quiet) Error("note: " + n);

    // Presets have no element for the 360-degree flag: say so rather than drop it silently.
    auto savePresetFile = [&](const SettingValues& values) {
        if (SaveSettingsFile(utf8::ToPath(savePreset), ParametersFromValues(values)) != kXmpWriteOk) {
            Error("cannot write the preset " + Quoted(savePreset) + "; check that its folder exists and is writable");
            return false;
        }
        if (!quiet && values[kWrap360] && std::get<int32_t>(*values[kWrap360]) != 0)
            Error("note: the preset " + Quoted(savePreset) +
                  " does not hold --wrap360 (settings files have no element for it); give --wrap360 with the "
                  "preset, or --record an action, which keeps it");
        return true;
    };
    if (jobs.empty()) {
        // Only settings to write or print: those of a float image.
        SettingValues values = DefaultValues(32);
        Overlay(values, given);
        if (printSettings) {
            // As the module takes them: each value on its slider step.
            const SettingValues used = ValuesFromParameters(ParametersFromValues(values), true);
            utf8::Print(stdout, nlohmann::ordered_json{{"settings", SettingsJson(used)}}.dump() + "\n");
        }
        if (savePreset.empty()) return kExitOk;
        if (!savePresetFile(values)) return kExitFailed;
        if (!quiet) utf8::Print(stdout, "settings written to " + savePreset + "\n");
        return kExitOk;
    }

    // The module.
    std::vector<fs::path> candidates;
    if (!moduleFile.empty())
        candidates.push_back(utf8::ToPath(moduleFile));
    else
        candidates = ModuleCandidates();
    // The module reads its thread count from the environment; without --threads it takes one per core
    // (or a TM_THREADS the user set).
    if (threads > 0) {
        const std::string count = std::to_string(threads);
#ifdef _WIN32
        _putenv_s("TM_THREADS", count.c_str());
#else
        setenv("TM_THREADS", count.c_str(), 1);
#endif
    }
    SetImageThreads(threads);

    std::unique_ptr<tmhost::HostSession> session;
    std::string loadError = "no module file found; build the ToneMapping target or pass --module FILE";
    for (const fs::path& c : candidates) {
        std::error_code ec;
        if (moduleFile.empty() && !fs::exists(c, ec)) continue;
        session = tmhost::HostSession::Load(c, &loadError);
        if (session) {
            if (verbose) Error("module " + utf8::FromPath(c));
            break;
        }
    }
    if (!session) {
        Error(loadError);
        return kExitFailed;
    }
    if (memoryLimitMiB > 0) session->memory().SetLimit(static_cast<int64_t>(memoryLimitMiB * 1048576.0));
    if (remember) {
        const fs::path file = state.empty() ? tmhost::DescriptorRegistry::DefaultStatePath() : utf8::ToPath(state);
        if (file.empty()) {
            Error("no home folder to keep remembered settings in; pass --state FILE");
            return kExitFailed;
        }
        const tmhost::RegistryLoadReport report = session->registry().Open(file);
        if (report.status == tmhost::RegistryLoad::kCorrupt && !quiet) Error("warning: " + report.message);
        if (verbose) Error("remembered settings in " + utf8::FromPath(file));
    }

    CatchInterrupts();
    session->SetAbortFlag(&gInterrupted);

    ProgressDisplay progress(quiet, StandardErrorIsTerminal());
    session->SetProgressHook([&](int32_t done, int32_t total) {
        progress.Update("filtering", total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 0);
    });

    std::optional<tmhost::Descriptor> lastDescriptor;
    std::vector<std::string> failed;
    int succeeded = 0;
    bool interrupted = false;
    for (const Job& job : jobs) {
        if (gInterrupted.load()) {
            interrupted = true;
            break;
        }
        const std::string name = utf8::FromPath(job.input);
        auto fail = [&](const std::string& text) {
            progress.End();
            Error(text);
            failed.push_back(name);
        };
        bool overwritesInput = false;
        for (const fs::path& out : job.outputs) overwritesInput = overwritesInput || SamePath(out, job.input);
        if (overwritesInput) {
            fail(Quoted(job.input) + ": the output would overwrite the input; choose another name or folder");
            continue;
        }

        progress.Begin(name, int(&job - jobs.data()) + 1, int(jobs.size()));
        progress.Update("reading", 0);
        auto t0 = std::chrono::steady_clock::now();
        LoadedImage image;
        std::string error;
        const DepthRequest request = depth == "16" ? DepthRequest::k16 : depth == "32" ? DepthRequest::k32 : DepthRequest::kAuto;
        if (!ReadImage(job.input, request, image, error)) {
            fail(error);
            continue;
        }
        const double readSeconds = Seconds(t0);
        tmhost::Document& doc = image.document;
        if (verbose) {
            progress.End();
            Error(name + ": " + std::to_string(doc.width()) + " x " + std::to_string(doc.height()) + ", " +
                  image.formatName + " " + image.file.sampleType + ", " +
                  std::to_string(image.file.channels) + " channel(s) -> " + std::to_string(doc.depth()) +
                  "-bit document with " + std::to_string(doc.planes()) + " planes" +
                  (image.grayscale ? " (grayscale offered as RGB)" : ""));
            if (image.file.chromaticities.size() == 8) {
                Chromaticities c;
                std::copy_n(image.file.chromaticities.begin(), 8, c.begin());
                if (!SameChromaticities(c, Rec709Chromaticities()))
                    Error(name + ": primaries " + ChromaticitiesName(c) +
                          ", not Rec.709/sRGB; the outputs' metadata names them");
            }
        }
        if (image.grayscale && !quiet && !verbose) {
            progress.End();
            Error("note: " + Quoted(job.input) + " is grayscale: tone-mapped as RGB with three equal channels");
        }

        // Settings: the command line's over the defaults, or over the remembered ones the module loads.
        const bool fromStore = remember && session->registry().Get(kLastUsedKey) != nullptr;
        SettingValues values;
        if (!fromStore) values = DefaultValues(doc.depth());
        Overlay(values, given);
        if (image.latLong && !given[kWrap360]) {
            values[kWrap360] = 1;
            if (verbose)
                Error(name + ": the file says it is a latitude-longitude environment map, so --wrap360 is on "
                             "(--no-wrap360 turns it off)");
        }
        tmhost::RunOptions runOptions;
        runOptions.scriptDescriptor = DescriptorOf(values);
        runOptions.playInfo = kPlayDontDisplay;

        progress.Update("filtering", 0);
        t0 = std::chrono::steady_clock::now();
        const tmhost::RunResult r = session->Run(doc, runOptions);
        const double filterSeconds = Seconds(t0);
        if (r.cancelled() || gInterrupted.load()) {
            progress.End();
            Error(name + ": interrupted; nothing written");
            interrupted = true;
            break;
        }
        if (!r.ok()) {
            const std::string size = std::to_string(doc.width()) + " x " + std::to_string(doc.height());
            if (doc.depth() == 8 && r.phase == tmhost::Phase::kPrepare)
                fail(Quoted(job.input) + " has 8-bit samples; the filter needs 16-bit or float images: pass --depth 16 to promote it");
            else if (r.result == kResultOutOfMemory)
                fail(Quoted(job.input) + ": not enough memory to tone-map " + size +
                     " pixels; free memory, use a smaller image" + (memoryLimitMiB > 0 ? " or raise --memory-limit" : ""));
            else if (r.result == kResultBadParameters && (doc.width() < 100 || doc.height() < 100))
                fail(Quoted(job.input) + ": the image is " + size +
                     " pixels; the filter needs at least 100 pixels in each direction");
            else
                fail(Quoted(job.input) + ": the filter failed: " + r.message);
            continue;
        }
        if (r.descriptor) lastDescriptor = r.descriptor;
        if (printSettings && r.descriptor) {
            SettingValues used;
            ValuesOf(*r.descriptor, used, error);
            progress.End();
            utf8::Print(stdout, nlohmann::ordered_json{{"input", name}, {"settings", SettingsJson(used)}}.dump() + "\n");
        }

        progress.Update("writing", 90);
        t0 = std::chrono::steady_clock::now();
        bool writeFailed = false;
        for (size_t k = 0; k < job.outputs.size(); ++k) {
            const fs::path& out = job.outputs[k];
            OutputFormat format;
            OutputFormatFor(out, writeOptions, format, error);
            bool cancelled = false;
            // The last tenth of the bar is the writing of the outputs, one after the other.
            const auto written = [&](double fraction) {
                progress.Update("writing", std::min(99, 90 + static_cast<int>(10.0 * (double(k) + fraction) / double(job.outputs.size()))));
            };
            if (!WriteImage(out, format, doc, image.file, &gInterrupted, cancelled, error, written)) {
                if (cancelled) {
                    interrupted = true;
                } else {
                    fail(error);
                }
                writeFailed = true;
                break;
            }
            const std::vector<std::string> dropped = PlanChannels(format, doc, image.file).dropped;
            if (!dropped.empty() && !quiet) {
                std::string names;
                for (const std::string& d : dropped) names += (names.empty() ? "" : ", ") + d;
                progress.Message("note: " + utf8::FromPath(out) + " cannot hold the channel" +
                                 (dropped.size() > 1 ? "s " : " ") + names + "; not written");
            }
        }
        const double writeSeconds = Seconds(t0);
        if (interrupted) {
            progress.End();
            Error(name + ": interrupted; nothing written");
            break;
        }
        if (writeFailed) continue;
        progress.Update("done", 100);
        progress.End();
        ++succeeded;
        if (!quiet) {
            std::string outs;
            for (const fs::path& out : job.outputs) outs += (outs.empty() ? "" : ", ") + utf8::FromPath(out);
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, " (%.2f s)\n", readSeconds + filterSeconds + writeSeconds);
            utf8::Print(stdout, name + " -> " + outs + seconds);
        }
        if (timings || verbose) {
            char line[160];
            std::snprintf(line, sizeof line, ": read %.3f s, filter %.3f s, write %.3f s (%d x %d)", readSeconds,
                          filterSeconds, writeSeconds, doc.width(), doc.height());
            Error(name + line);
        }
    }

    for (const std::string& w : session->registry().warnings()) Error("warning: " + w);
    if (interrupted) return kExitInterrupted;

    int code = failed.empty() ? kExitOk : kExitFailed;
    if (lastDescriptor && !record.empty()) {
        std::string error;
        if (!tmhost::WriteFileAtomically(utf8::ToPath(record), ActionJson(*lastDescriptor).dump(2) + "\n", &error)) {
            Error("cannot write the action " + Quoted(record) + ": " + error);
            code = kExitFailed;
        }
    }
    if (lastDescriptor && !savePreset.empty()) {
        SettingValues effective;
        std::string error;
        ValuesOf(*lastDescriptor, effective, error);
        if (!savePresetFile(effective)) code = kExitFailed;
    }
    if ((!record.empty() || !savePreset.empty()) && !lastDescriptor) {
        Error("no file was tone-mapped, so no settings were recorded");
        code = kExitFailed;
    }
    if (jobs.size() > 1 && !quiet) {
        std::string summary = std::to_string(succeeded) + " of " + std::to_string(jobs.size()) + " files tone-mapped";
        if (!failed.empty()) {
            summary += "; failed:";
            for (const std::string& f : failed) summary += " " + f;
        }
        utf8::Print(stdout, summary + "\n");
    }
    return code;
}
