// tonemap: tone-maps HDR image files through the filter module, the way an image editor runs the filter from
// a recorded action: the file becomes a document, the settings travel as the scripting descriptor of Start
// (no dialog), and the module's result is written back in the format the output name asks for.
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fileio/atomic_file.h"
#include "host/core/host_session.h"
#include "host/core/registry.h"
#include "host/image_io/colour_profile.h"
#include "host/image_io/image_io.h"
#include "host/tonemap/address_space.h"
#include "host/tonemap/command_line.h"
#include "host/tonemap/module_inspection.h"
#include "host/tonemap/output_plan.h"
#include "host/tonemap/progress.h"
#include "host/tonemap/read_ahead.h"
#include "host/tonemap/run_guard.h"
#include "host/tonemap/settings_values.h"
#include "host/tonemap/state_file.h"
#include "settings/settings_mapping.h"
#include "text/utf8.h"

namespace fs = std::filesystem;
using namespace tonemap;
using namespace image_io;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

const char* const kLastUsedKey = params::kUniqueString;

std::atomic<bool> gInterrupted{false};
std::atomic<bool> gExitAtOnce{false};

void Error(const std::string& text) {
    utf8::Print(stderr, "tonemap: " + text + "\n");
}

// Names are UTF-8 text inside; paths are made from them only through utf8::ToPath.
std::string Quoted(const std::string& name) {
    return "'" + name + "'";
}
std::string Quoted(const fs::path& path) {
    return Quoted(utf8::FromPath(path));
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Where the module file is looked for when --module is not given.
std::vector<fs::path> ModuleCandidates() {
    std::vector<fs::path> out;
    if (const std::string env = utf8::Environment("TONEMAP_MODULE"); !env.empty())
        out.push_back(utf8::ToPath(env));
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

struct Outcome {
    bool ok = false;
    bool cancelled = false;
};

struct Job {
    fs::path input;
    std::vector<fs::path> outputs;
};

// Why a settings file cannot be read as one (empty: it can); a pipe or device would block or never end.
std::string NotARegularFile(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "no such file; check the name";
    if (fs::is_regular_file(path, ec)) return "";
    return "it is " + fileio::NonRegularKind(path) + ", not a file";
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    // Every failure is a message and an exit status, never an abort.
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        Error("not enough memory");
    } catch (const std::exception& e) {
        Error(std::string("unexpected failure: ") + e.what());
    }
    return kExitFailed;
}

namespace {

int Usage(const std::string& text) {
    Error(text + " (see tonemap --help)");
    return kExitUsage;
}

// --list and --about: they work on a module file alone and end the run.
int ModuleCommand(const CommandLine& cl) {
    const bool list = cl.listGiven;
    if (list && cl.aboutGiven) return Usage("give either --list or --about");
    if (!cl.inputs.empty()) return Usage("--list and --about take no input files");
    const std::string given = list ? cl.listModule : cl.aboutModule;
    const fs::path file = ChosenModule(given.empty() ? cl.moduleFile : given);
    if (file.empty()) {
        Error("no module file found; pass it as --list MODULE (or --about MODULE)");
        return kExitFailed;
    }
    if (std::error_code ec; !fs::is_regular_file(file, ec)) {
        Error("cannot read the module " + Quoted(file) + ": " +
              (fs::exists(file, ec) ? "it is not a file" : "no such file; check the name"));
        return kExitFailed;
    }
    // A module is a program file: an ELF shared library, or a Windows module (.8bf).
    {
        char magic[4] = {};
        std::ifstream(file, std::ios::binary).read(magic, 4);
        if (std::memcmp(magic,
                        "\x7f"
                        "ELF",
                        4) != 0 &&
            std::memcmp(magic, "MZ", 2) != 0) {
            Error(Quoted(file) + " is not a module file (a filter module is a shared library such as " +
                  "ToneMapping.so, or a Windows module such as ToneMapping.8bf)");
            return kExitFailed;
        }
    }
    if (list) {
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
    std::unique_ptr<host_core::HostSession> session = host_core::HostSession::Load(file, &error);
    if (!session) {
        Error(error);
        return kExitFailed;
    }
    const host_core::RunResult r = ShowModuleAbout(*session);
    if (!r.ok()) {
        Error("the About box failed: " + r.message);
        return kExitFailed;
    }
    return kExitOk;
}

// The state file of --remember and --state (empty: no home folder to keep it in).
fs::path StatePath(const CommandLine& cl) {
    return cl.state.empty() ? host_core::DescriptorRegistry::DefaultStatePath() : utf8::ToPath(cl.state);
}

// The name (without extension) of an input's output in --out-dir: --names with {name} and {ext}
// replaced, then --suffix.
std::string OutputName(const CommandLine& cl, const fs::path& input) {
    std::string extension = utf8::FromPath(input.extension());
    if (!extension.empty()) extension.erase(0, 1);
    std::string name = cl.names.empty() ? "{name}" : cl.names;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{name}", utf8::FromPath(input.stem())},
          std::pair<std::string, std::string>{"{ext}", extension}})
        for (size_t at = name.find(key); at != std::string::npos; at = name.find(key, at + value.size()))
            name.replace(at, key.size(), value);
    return name + cl.suffix;
}

// The inputs with their output names, and every file the command writes checked against every file it reads
// and each other, all before any work. Empty: go on; else the exit status.
std::optional<int> PlanJobs(const CommandLine& cl, const WriteOptions& writeOptions, std::vector<Job>& jobs) {
    for (const std::string& in : cl.inputs) {
        Job job{utf8::ToPath(in), {}};
        if (!cl.output.empty()) {
            job.outputs.push_back(utf8::ToPath(cl.output));
        } else {
            for (std::string f : cl.formats) {
                // "png, exr" as well as "png,exr".
                f.erase(0, f.find_first_not_of(" \t"));
                f.erase(f.find_last_not_of(" \t") + 1);
                if (!f.empty() && f[0] == '.') f.erase(0, 1);
                job.outputs.push_back(utf8::ToPath(cl.outDir) /
                                      utf8::ToPath(OutputName(cl, job.input) + "." + f));
            }
        }
        for (const fs::path& out : job.outputs) {
            OutputFormat format;
            std::string error;
            if (!OutputFormatFor(out, writeOptions, format, error)) return Usage(error);
        }
        jobs.push_back(std::move(job));
    }
    if (!cl.outDir.empty() && !cl.inputs.empty() && !fs::is_directory(utf8::ToPath(cl.outDir))) {
        Error(
            "the output folder " + Quoted(cl.outDir) +
            (fs::exists(utf8::ToPath(cl.outDir)) ? " is not a folder" : " does not exist; create it first"));
        return kExitFailed;
    }
    std::vector<PlannedRead> reads;
    std::vector<PlannedWrite> writes;
    for (const Job& job : jobs) reads.push_back({job.input, "the input"});
    if (!cl.preset.empty()) reads.push_back({utf8::ToPath(cl.preset), "the preset"});
    if (!cl.action.empty()) reads.push_back({utf8::ToPath(cl.action), "the action"});
    if (!cl.moduleFile.empty()) reads.push_back({utf8::ToPath(cl.moduleFile), "the module"});
    for (const Job& job : jobs)
        for (const fs::path& out : job.outputs)
            writes.push_back({out, "the output of " + Quoted(job.input), false, {}});
    // A preset or action is read whole before anything is written: saving over it updates it.
    if (!cl.record.empty())
        writes.push_back({utf8::ToPath(cl.record), "the action to record (--record)", false,
                          cl.action.empty() ? fs::path() : utf8::ToPath(cl.action)});
    if (!cl.savePreset.empty())
        writes.push_back({utf8::ToPath(cl.savePreset), "the preset to save (--save-preset)", false,
                          cl.preset.empty() ? fs::path() : utf8::ToPath(cl.preset)});
    if (cl.remember) {
        if (const fs::path file = StatePath(cl); !file.empty())
            writes.push_back({file, "the state file", true, {}});
    }
    std::string problem;
    const PlanResult plan = CheckOutputPlan(reads, writes, cl.force, problem);
    if (plan == PlanResult::kCollision) return Usage(problem);
    if (plan == PlanResult::kUnwritable) {
        Error(problem);
        return kExitFailed;
    }
    return std::nullopt;
}

// The settings of --preset laid over given; false (the error said) if it cannot be loaded.
bool LoadPreset(const std::string& preset, SettingValues& given, std::vector<std::string>& notes) {
    // A missing file is the reader's own message; a pipe or device is never read.
    if (const std::string problem = NotARegularFile(utf8::ToPath(preset));
        !problem.empty() && fs::exists(utf8::ToPath(preset))) {
        Error("cannot load the preset " + Quoted(preset) + ": " + problem);
        return false;
    }
    // The same checked reading as the dialog's Load...
    const CheckedSettingsFile checked =
        ReadCheckedSettingsFile(utf8::ToPath(preset), ToneMappingParameters{});
    const int result = checked.result;
    if (result <= 0) {
        std::string why = PresetLoadMessage(result);
        // A file that holds no XMP at all: say what it is instead.
        if (result == kXmpErrorNoNamespace) {
            std::ifstream in(utf8::ToPath(preset), std::ios::binary);
            std::string start(4096, '\0');
            in.read(start.data(), std::streamsize(start.size()));
            start.resize(size_t(in.gcount()));
            const size_t first = start.find_first_not_of(" \t\r\n");
            if (first != std::string::npos && start[first] == '{')
                why = "it is JSON, not an XMP settings file (a recorded action is replayed with --action)";
            else if (start.find("<x:xmpmeta") == std::string::npos &&
                     start.find("<rdf:") == std::string::npos)
                why = "it is not an XMP settings file";
        }
        Error("cannot load the preset " + Quoted(preset) + ": " + why);
        return false;
    }
    if (checked.truncated) {
        Error("cannot load the preset " + Quoted(preset) +
              ": it is cut off before its closing element (truncated or damaged); nothing was loaded");
        return false;
    }
    // What a file lacks becomes 0, so say which.
    const XmpReadReport& report = checked.report;
    std::string missing;
    for (const std::string& name : checked.missing) missing += (missing.empty() ? "" : ", ") + name;
    if (!missing.empty())
        notes.push_back("preset " + Quoted(preset) + " does not set " + missing +
                        ": the settings format makes a missing setting 0 (Gamma 1.0)");
    SettingValues fromPreset = ValuesFromParameters(checked.loaded, false);
    // A value that cannot be read is taken as missing; one read in part, as far as it goes: say which.
    for (int i = 0; i < kSettingCount; ++i) {
        const int k = Settings()[i].info->xmpIndex;
        if (k < 0 || !(report.unreadable[k] || report.partly[k]) || !fromPreset[i]) continue;
        const std::string value = FormatValue(i, *fromPreset[i]);
        notes.push_back("preset " + Quoted(preset) + ": " + XmpSettingName(k) + " '" + report.text[k] + "' " +
                        (report.unreadable[k] ? "cannot be read; taken as missing (" + value + ")"
                                              : "is read only in part, as " + value));
    }
    for (const std::string& w : ClampToRanges(fromPreset))
        notes.push_back("preset " + Quoted(preset) + ": " + w);
    Overlay(given, fromPreset);
    return true;
}

// The settings of --action laid over given; false (the error said) if it cannot be replayed.
bool LoadAction(const std::string& action, SettingValues& given, std::vector<std::string>& notes) {
    std::string error;
    std::ifstream file;
    const std::string problem = NotARegularFile(utf8::ToPath(action));
    if (problem.empty()) file.open(utf8::ToPath(action), std::ios::binary);
    if (!file.is_open()) {
        Error("cannot read the action " + Quoted(action) + ": " +
              (problem.empty() ? "it is not readable" : problem));
        return false;
    }
    host_core::Descriptor d;
    std::string unusable;  // what makes the file no action; `error` says why it could not be read
    if (!Guarded([&] { return ReadAction(file, d, unusable); }, "cannot read the action " + Quoted(action),
                 error) &&
        !error.empty()) {
        Error(error);
        return false;
    }
    SettingValues fromAction;
    if (!unusable.empty()) error = unusable;
    if (!error.empty() || !ValuesOf(d, fromAction, error)) {
        Error("cannot replay the action " + Quoted(action) + ": " + error);
        return false;
    }
    for (const std::string& w : ClampToRanges(fromAction))
        notes.push_back("action " + Quoted(action) + ": " + w);
    Overlay(given, fromAction);
    return true;
}

// Settings of the command line: preset, then action, then the options given one by one. False: the error
// said.
bool GivenSettings(const CommandLine& cl, SettingValues& given) {
    std::vector<std::string> notes;
    if (!cl.preset.empty() && !LoadPreset(cl.preset, given, notes)) return false;
    if (!cl.action.empty() && !LoadAction(cl.action, given, notes)) return false;
    for (int i = 0; i < kSettingCount; ++i) {
        if (!cl.settingGiven[i]) continue;
        if (i == kWrap360)
            given[i] = cl.wrapFlag ? 1 : 0;
        else if (i == kLightSmoothing)
            given[i] = *LightSmoothingFromWord(*cl.lightSmoothingWord);
        else if (Settings()[i].isFloat)
            given[i] = *cl.floatValues[i];
        else
            given[i] = static_cast<int32_t>(*cl.intValues[i]);
    }
    for (const std::string& n : notes)
        if (!cl.quiet) Error("note: " + n);
    return true;
}

// Presets have no element for the 360-degree flag: say so rather than drop it silently.
bool SavePresetFile(const CommandLine& cl, const SettingValues& values) {
    const std::string text =
        FormatXmpSettings(kXmpMethodGradientDomain, XmpSettingsFromParameters(ParametersFromValues(values)));
    std::string reason = "out of memory";
    if (text.empty() ||
        !fileio::WriteFileAtomically(utf8::ToPath(cl.savePreset), text.data(), text.size(), reason)) {
        Error("cannot write the preset " + Quoted(cl.savePreset) + ": " + reason);
        return false;
    }
    if (!cl.quiet && values[kWrap360] && std::get<int32_t>(*values[kWrap360]) != 0)
        Error("note: the preset " + Quoted(cl.savePreset) +
              " does not hold --wrap360 (settings files have no element for it); give --wrap360 with the "
              "preset, or --record an action, which keeps it");
    return true;
}

// The settings --remember and --state start from: read once, before any work. Empty: go on; else the exit
// status (a file that is not a state file is a usage error; a damaged one is never replaced).
std::optional<int> ReadRemembered(const CommandLine& cl, std::optional<host_core::Descriptor>& remembered) {
    if (!cl.remember) return std::nullopt;
    const fs::path file = StatePath(cl);
    if (file.empty()) {
        Error("no home folder to keep remembered settings in; pass --state FILE");
        return kExitFailed;
    }
    std::string message;
    const StateRead read = ReadState(file, remembered, message);
    if (read == StateRead::kNotAStateFile) return Usage(message);
    if (read == StateRead::kDamaged) {
        Error(message);
        return kExitFailed;
    }
    if (cl.verbose) Error("remembered settings in " + utf8::FromPath(file));
    return std::nullopt;
}

// Only settings to write or print: those the next float image would get.
int SettingsOnly(const CommandLine& cl, const SettingValues& given,
                 const std::optional<host_core::Descriptor>& remembered) {
    SettingValues values = DefaultValues(32);
    if (remembered) {
        SettingValues stored;
        std::string ignored;  // keys of another version are left out
        ValuesOf(*remembered, stored, ignored);
        Overlay(values, stored);
    }
    Overlay(values, given);
    if (cl.printSettings) {
        // As the module takes them: each value on its slider step.
        const SettingValues used = ValuesFromParameters(ParametersFromValues(values), true);
        utf8::Print(stdout, PrintedSettings(used, std::nullopt) + "\n");
    }
    if (cl.savePreset.empty()) return kExitOk;
    if (!SavePresetFile(cl, values)) return kExitFailed;
    if (!cl.quiet) utf8::Print(stdout, "settings written to " + cl.savePreset + "\n");
    return kExitOk;
}

// The module loaded and set up for the run (thread count, memory limit, remembered settings); null: the
// error said.
std::unique_ptr<host_core::HostSession> LoadSession(const CommandLine& cl,
                                                    const std::optional<host_core::Descriptor>& remembered) {
    std::vector<fs::path> candidates;
    if (!cl.moduleFile.empty())
        candidates.push_back(utf8::ToPath(cl.moduleFile));
    else
        candidates = ModuleCandidates();
    // The module reads its thread count from the environment; without --threads it takes one per core
    // (or a TM_THREADS the user set), or what an address-space limit has room for.
    int threads = cl.threads;
    if (threads == 0 && utf8::Environment("TM_THREADS").empty()) threads = ThreadsForAddressSpace();
    if (threads > 0) {
        const std::string count = std::to_string(threads);
#ifdef _WIN32
        _putenv_s("TM_THREADS", count.c_str());
#else
        setenv("TM_THREADS", count.c_str(), 1);
#endif
    }
    SetImageThreads(threads);

    std::unique_ptr<host_core::HostSession> session;
    std::string loadError = "no module file found; build the ToneMapping target or pass --module FILE";
    const std::string moduleVariable = utf8::Environment("TONEMAP_MODULE");
    for (const fs::path& c : candidates) {
        std::error_code ec;
        // A module named by the environment that is not there is worth a word, not silence.
        const bool fromVariable =
            cl.moduleFile.empty() && !moduleVariable.empty() && c == utf8::ToPath(moduleVariable);
        if (cl.moduleFile.empty() && !fs::exists(c, ec)) {
            if (fromVariable)
                Error("warning: TONEMAP_MODULE names " + Quoted(c) +
                      ", which does not exist; looking further");
            continue;
        }
        // The loader would wait for ever on a pipe.
        if (const std::string problem = NotARegularFile(c); !problem.empty() && fs::exists(c, ec))
            loadError = "cannot load the module " + Quoted(c) + ": " + problem;
        else
            session = host_core::HostSession::Load(c, &loadError);
        if (!session && fromVariable) Error("warning: TONEMAP_MODULE: " + loadError + "; looking further");
        if (session) {
            if (cl.verbose) Error("module " + utf8::FromPath(c));
            break;
        }
    }
    if (!session) {
        Error(loadError);
        return nullptr;
    }
    if (cl.memoryLimitMiB > 0)
        session->memory().SetLimit(static_cast<int64_t>(cl.memoryLimitMiB * 1048576.0));
    // The module finds them where it keeps its last-used settings; the state file is written at the end.
    if (remembered) session->registry().Register(kLastUsedKey, *remembered, false);
    return session;
}

// What the files of a run came to.
struct Tally {
    std::optional<host_core::Descriptor> lastDescriptor;
    std::vector<std::string> failed;
    int succeeded = 0;
    bool interrupted = false;
};

// --verbose: the document a file became, and primaries other than Rec.709's.
void DescribeDocument(const std::string& name, const LoadedImage& image) {
    const host_core::Document& doc = image.document;
    Error(name + ": " + std::to_string(doc.width()) + " x " + std::to_string(doc.height()) + ", " +
          image.formatName + " " + image.file.sampleType + ", " + std::to_string(image.file.channels) +
          " channel(s) -> " + std::to_string(doc.depth()) + "-bit document with " +
          std::to_string(doc.planes()) + " planes" + (image.grayscale ? " (grayscale offered as RGB)" : ""));
    if (image.file.chromaticities.size() == 8) {
        Chromaticities c;
        std::copy_n(image.file.chromaticities.begin(), 8, c.begin());
        if (!SameChromaticities(c, Rec709Chromaticities()))
            Error(name + ": primaries " + ChromaticitiesName(c) +
                  ", not Rec.709/sRGB; the outputs' metadata names them");
    }
}

// Why the filter gave no result, in the terms of what the user can change.
std::string FilterFailure(const fs::path& input, host_core::Document& doc, const host_core::RunResult& r,
                          double memoryLimitMiB) {
    const std::string size = std::to_string(doc.width()) + " x " + std::to_string(doc.height());
    if (r.result == kResultOutOfMemory)
        return Quoted(input) + ": not enough memory to tone-map " + size +
               " pixels; free memory, use a smaller image" +
               (memoryLimitMiB > 0 ? " or raise --memory-limit" : "");
    if ((r.result == kResultBadParameters || r.result == kResultReportString) &&
        (doc.width() < 100 || doc.height() < 100))
        return Quoted(input) + ": the image is " + size +
               " pixels; the filter needs at least 100 pixels in each direction";
    if (r.result == kResultBadParameters && r.phase == host_core::Phase::kStart && HasNoRange(doc))
        return Quoted(input) +
               ": the image has no range to tone-map (every pixel is black, the same "
               "value, negative, not a number or above 1e34, the largest the filter takes; scale such "
               "values down first)";
    return Quoted(input) + ": the filter failed: " + r.message;
}

enum class Written { kAll, kFailed, kInterrupted };

// The filtered document into each output of the job, one after the other, and only then renamed over the old
// files all together: a failure or Ctrl-C on the way replaces none. kFailed leaves the reason in error.
Written WriteOutputs(const Job& job, const WriteOptions& writeOptions, const CommandLine& cl,
                     const std::string& settingsNote, host_core::Document& doc, const LoadedImage& image,
                     ProgressDisplay& progress, std::string& error) {
    const bool quiet = cl.quiet;
    fileio::CommitGroup together;
    std::vector<std::string> notes;
    for (size_t k = 0; k < job.outputs.size(); ++k) {
        const fs::path& out = job.outputs[k];
        OutputFormat format;
        OutputFormatFor(out, writeOptions, format, error);
        format.carryMetadata = !cl.noMetadata;
        if (!cl.noMetadata) format.settingsNote = settingsNote;
        bool cancelled = false;
        // The last tenth of the bar is the writing of the outputs, one after the other.
        const auto written = [&](double fraction) {
            progress.Update("writing", std::min(99, 90 + static_cast<int>(10.0 * (double(k) + fraction) /
                                                                          double(job.outputs.size()))));
        };
        if (!Guarded(
                [&] {
                    return WriteImage(out, format, doc, image.file, &gInterrupted, cancelled, error, written);
                },
                "cannot write " + Quoted(out), error))
            return cancelled ? Written::kInterrupted : Written::kFailed;
        const ChannelPlan plan = PlanChannels(format, doc, image.file);
        if (!plan.dropped.empty() && !quiet) {
            std::string names;
            for (const std::string& d : plan.dropped) names += (names.empty() ? "" : ", ") + d;
            notes.push_back("note: " + utf8::FromPath(out) + " cannot hold the channel" +
                            (plan.dropped.size() > 1 ? "s " : " ") + names +
                            (plan.droppedWhy.empty() ? "" : " (" + plan.droppedWhy + ")") + "; not written");
        }
    }
    if (gInterrupted.load()) return Written::kInterrupted;
    std::string reason;
    if (!together.Commit(reason)) {
        error = "cannot write " + reason;
        return Written::kFailed;
    }
    for (const std::string& n : notes) progress.Message(n);
    return Written::kAll;
}

// One input read (or taken from `ahead`), filtered and written to its outputs, with the `next` file read
// ahead meanwhile when memory allows. False: the run was interrupted, so stop.
bool ToneMapFile(const Job& job, const Job* next, int number, int count, const CommandLine& cl,
                 const SettingValues& given, const WriteOptions& writeOptions,
                 host_core::HostSession& session, ReadAhead& ahead, ProgressDisplay& progress, Tally& tally) {
    const std::string name = utf8::FromPath(job.input);
    auto fail = [&](const std::string& text) {
        progress.End();
        Error(text);
        tally.failed.push_back(name);
    };
    auto interrupted = [&] {
        progress.End();
        Error(name + ": interrupted; nothing written");
        tally.interrupted = true;
        return false;
    };
    progress.Begin(name, number, count);
    progress.Update("reading", 0);
    auto t0 = std::chrono::steady_clock::now();
    LoadedImage image;
    std::string error;
    const DepthRequest request = cl.depth == "16"   ? DepthRequest::k16
                                 : cl.depth == "32" ? DepthRequest::k32
                                                    : DepthRequest::kAuto;
    const int64_t memoryLimit = static_cast<int64_t>(cl.memoryLimitMiB * 1048576.0);
    const AlphaRequest alpha = cl.alpha == "associated" ? AlphaRequest::kAssociated
                               : cl.alpha == "straight" ? AlphaRequest::kStraight
                               : cl.alpha == "ignore"   ? AlphaRequest::kIgnore
                                                        : AlphaRequest::kAsFileSays;
    gExitAtOnce.store(true);
    std::error_code ec;
    if (const std::string problem = fileio::ReadProblem(job.input);
        !problem.empty() && fs::is_regular_file(job.input, ec)) {
        gExitAtOnce.store(false);
        fail("cannot read " + Quoted(job.input) + ": " + problem +
             (problem == "permission denied" ? "; check its permissions" : ""));
        return true;
    }
    const bool readAhead = ahead.Take(job.input, image);
    const bool read =
        readAhead || Guarded([&] { return ReadImage(job.input, request, image, error, memoryLimit, alpha); },
                             "cannot read " + Quoted(job.input), error);
    gExitAtOnce.store(false);
    if (gInterrupted.load()) return interrupted();
    if (!read) {
        fail(error);
        return true;
    }
    const double readSeconds = Seconds(t0);
    host_core::Document& doc = image.document;
    if (cl.verbose) {
        progress.End();
        DescribeDocument(name, image);
        if (readAhead) Error(name + ": read while the file before it was tone-mapped");
    }
    if (image.clippedAboveOne > 0) {
        char share[32];
        std::snprintf(share, sizeof share, "%.1f%%", image.clippedAboveOne * 100.0);
        progress.End();
        Error("warning: " + Quoted(job.input) + ": --depth 16 clips " + share +
              " of its samples (those above 1.0) to 1.0; leave out --depth 16 to tone-map the full range");
    }
    if (!image.decodedFrom.empty() && !cl.quiet) {
        progress.End();
        Error("note: " + Quoted(job.input) + " holds display-encoded samples: decoded from " +
              image.decodedFrom + " to linear light for --depth 32");
    }
    if (doc.depth() == 8) {
        fail(Quoted(job.input) +
             " has 8-bit samples; the filter needs 16-bit or float images: pass --depth 16 to promote it");
        return true;
    }
    if (image.images > 1 && !cl.quiet) {
        progress.End();
        Error("note: " + Quoted(job.input) + " holds " + std::to_string(image.images) +
              " images (parts or pages); only the first is tone-mapped, the others are not read");
    }
    if (image.grayscale && !cl.quiet && !cl.verbose) {
        progress.End();
        Error("note: " + Quoted(job.input) + " is grayscale: tone-mapped as RGB with three equal channels");
    }

    // Settings: the command line's over the defaults, or over the remembered ones the module loads.
    const bool fromStore = cl.remember && session.registry().Get(kLastUsedKey) != nullptr;
    SettingValues values;
    if (!fromStore) values = DefaultValues(doc.depth());
    Overlay(values, given);
    if (image.latLong && !given[kWrap360]) {
        values[kWrap360] = 1;
        if (cl.verbose)
            Error(name +
                  ": the file says it is a latitude-longitude environment map, so --wrap360 is on "
                  "(--no-wrap360 turns it off)");
    }
    host_core::RunOptions runOptions;
    runOptions.scriptDescriptor = DescriptorOf(values);
    runOptions.playInfo = kPlayDontDisplay;
    // The document is only read from its file and written to the outputs: the result may land in it
    // directly, which spares a second picture-sized tile. A failed or cancelled run writes nothing, and the
    // module fails for the picture's range (HasNoRange below) before it writes a sample.
    runOptions.outputOverInput = true;

    if (next != nullptr)
        ahead.Start(
            next->input, request, alpha,
            ReadAheadRoom(doc.sizeBytes(), uint64_t(doc.width()) * uint64_t(doc.height()), memoryLimit));
    progress.Update("filtering", 0);
    t0 = std::chrono::steady_clock::now();
    host_core::RunResult r;
    if (!Guarded(
            [&] {
                r = session.Run(doc, runOptions);
                return true;
            },
            Quoted(job.input), error)) {
        fail(error);
        return true;
    }
    const double filterSeconds = Seconds(t0);
    if (r.cancelled() || gInterrupted.load()) return interrupted();
    if (!r.ok()) {
        fail(FilterFailure(job.input, doc, r, cl.memoryLimitMiB));
        return true;
    }
    if (r.descriptor) tally.lastDescriptor = r.descriptor;
    // The settings travel with the picture, so that it can be traced back to them.
    std::string settingsNote;
    if (r.descriptor) {
        SettingValues used;
        ValuesOf(*r.descriptor, used, error);
        settingsNote = std::string("Tone-mapped by tonemap ") + TONEMAP_VERSION + " with the settings " +
                       SettingsText(used) + ".";
        if (cl.printSettings) {
            progress.End();
            utf8::Print(stdout, PrintedSettings(used, name) + "\n");
        }
    }

    progress.Update("writing", 90);
    t0 = std::chrono::steady_clock::now();
    const Written written = WriteOutputs(job, writeOptions, cl, settingsNote, doc, image, progress, error);
    if (written == Written::kFailed) fail(error);
    const double writeSeconds = Seconds(t0);
    if (written == Written::kInterrupted) return interrupted();
    if (written == Written::kFailed) return true;
    progress.Update("done", 100);
    progress.End();
    ++tally.succeeded;
    if (!cl.quiet) {
        std::string outs;
        for (const fs::path& out : job.outputs) outs += (outs.empty() ? "" : ", ") + utf8::FromPath(out);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " (%.2f s)\n", readSeconds + filterSeconds + writeSeconds);
        utf8::Print(stdout, name + " -> " + outs + seconds);
    }
    if (cl.timings || cl.verbose) {
        char line[160];
        std::snprintf(line, sizeof line, ": read %.3f s, filter %.3f s, write %.3f s (%d x %d)", readSeconds,
                      filterSeconds, writeSeconds, doc.width(), doc.height());
        Error(name + line);
    }
    return true;
}

// A run whose every output was written keeps the settings it was given for the next one; the exit status.
int SaveRemembered(const CommandLine& cl, const SettingValues& given, const host_core::Descriptor& used) {
    std::vector<DescriptorKey> keys;
    for (int i = 0; i < kSettingCount; ++i)
        if (given[i]) keys.push_back(Settings()[i].key);
    fileio::LockWait wait;
    wait.interrupted = &gInterrupted;
    // A run holds the lock for a moment; one held for long belongs to a stopped run.
    wait.timeoutSeconds = 30;
    if (const std::string seconds = utf8::Environment("TONEMAP_LOCK_TIMEOUT"); !seconds.empty())
        wait.timeoutSeconds = std::max(0.1, std::atof(seconds.c_str()));
    wait.waiting = [&](const fs::path& lock, const std::string& holder) {
        Error("waiting for " + Quoted(lock) + (holder.empty() ? "" : " held by " + holder) +
              " to save the remembered settings (Ctrl-C stops)");
    };
    std::string message;
    switch (SaveState(StatePath(cl), used, keys, wait, message)) {
        case StateSaved::kSaved:
            return kExitOk;
        case StateSaved::kInterrupted:
            Error(message + "; the images were written");
            return kExitInterrupted;
        case StateSaved::kFailed:
            break;
    }
    Error(message);
    return kExitFailed;
}

// After the files: the settings to keep (--record, --save-preset, the state file) and the summary; the exit
// status.
int FinishRun(const CommandLine& cl, const SettingValues& given, host_core::HostSession& session,
              const Tally& tally, size_t jobCount) {
    for (const std::string& w : session.registry().warnings()) Error("warning: " + w);
    if (tally.interrupted) return kExitInterrupted;

    int code = tally.failed.empty() ? kExitOk : kExitFailed;
    if (tally.lastDescriptor && !cl.record.empty()) {
        std::string error;
        const std::string text = ActionText(*tally.lastDescriptor) + "\n";
        if (!fileio::WriteFileAtomically(utf8::ToPath(cl.record), text.data(), text.size(), error)) {
            Error("cannot write the action " + Quoted(cl.record) + ": " + error);
            code = kExitFailed;
        }
    }
    if (tally.lastDescriptor && !cl.savePreset.empty()) {
        SettingValues effective;
        std::string error;
        ValuesOf(*tally.lastDescriptor, effective, error);
        if (!SavePresetFile(cl, effective)) code = kExitFailed;
    }
    if ((!cl.record.empty() || !cl.savePreset.empty()) && !tally.lastDescriptor) {
        Error("no file was tone-mapped, so no settings were recorded");
        code = kExitFailed;
    }
    // A batch's failures are said even with --quiet.
    if (jobCount > 1 && (!cl.quiet || !tally.failed.empty())) {
        std::string summary =
            std::to_string(tally.succeeded) + " of " + std::to_string(jobCount) + " files tone-mapped";
        if (!tally.failed.empty()) {
            summary += "; failed:";
            for (const std::string& f : tally.failed) summary += " " + f;
        }
        utf8::Print(stdout, summary + "\n");
    }
    if (code == kExitOk && cl.remember && tally.lastDescriptor)
        code = SaveRemembered(cl, given, *tally.lastDescriptor);
    return code;
}

int Run(int argc, char** argv) {
    // Before anything is read, so that Ctrl-C always ends the run.
    CatchSignals(&gInterrupted, &gExitAtOnce);
    gExitAtOnce.store(true);
    CommandLine cl;
    std::string usage;
    switch (ParseCommandLine(argc, argv, cl, usage)) {
        case ParseOutcome::kRun:
            break;
        case ParseOutcome::kPrinted:
            return kExitOk;
        case ParseOutcome::kUsageError:
            return Usage(usage);
    }
    if (cl.listGiven || cl.aboutGiven) return ModuleCommand(cl);
    if (!cl.state.empty()) cl.remember = true;
    if (cl.inputs.empty() && cl.savePreset.empty() && !cl.printSettings) return Usage("no input file given");
    if (!cl.inputs.empty()) {
        if (cl.output.empty() == cl.outDir.empty()) return Usage("give either -o OUTPUT or --out-dir DIR");
        if (!cl.output.empty() && cl.inputs.size() > 1)
            return Usage("-o takes one input; use --out-dir DIR for several");
        if (!cl.formats.empty() && cl.outDir.empty())
            return Usage("--format goes with --out-dir; -o takes its format from its name");
        if ((!cl.names.empty() || !cl.suffix.empty()) && cl.outDir.empty())
            return Usage("--names and --suffix go with --out-dir; -o names its output itself");
    }
    if (cl.formats.empty()) cl.formats = {"png"};
    WriteOptions writeOptions;
    writeOptions.bits = cl.bits;
    writeOptions.half = cl.half;
    writeOptions.quality = cl.quality;
    writeOptions.compression = cl.compression;

    std::vector<Job> jobs;
    if (const std::optional<int> code = PlanJobs(cl, writeOptions, jobs)) return *code;
    SettingValues given;
    if (!GivenSettings(cl, given)) return kExitFailed;

    gExitAtOnce.store(false);
    std::optional<host_core::Descriptor> remembered;
    if (const std::optional<int> code = ReadRemembered(cl, remembered)) return *code;
    if (jobs.empty()) return SettingsOnly(cl, given, remembered);

    std::unique_ptr<host_core::HostSession> session = LoadSession(cl, remembered);
    if (!session) return kExitFailed;
    session->SetAbortFlag(&gInterrupted);

    ProgressDisplay progress(cl.quiet, StandardErrorIsTerminal());
    session->SetProgressHook([&](int32_t done, int32_t total) {
        progress.Update("filtering", total > 0 ? static_cast<int>(int64_t{done} * 100 / total) : 0);
    });

    Tally tally;
    ReadAhead ahead;
    for (size_t k = 0; k < jobs.size(); ++k) {
        if (gInterrupted.load()) {
            tally.interrupted = true;
            break;
        }
        const Job* next = k + 1 < jobs.size() ? &jobs[k + 1] : nullptr;
        if (!ToneMapFile(jobs[k], next, int(k) + 1, int(jobs.size()), cl, given, writeOptions, *session,
                         ahead, progress, tally))
            break;
    }
    const int code = FinishRun(cl, given, *session, tally, jobs.size());
    // Interrupted while the next file was being read ahead: nothing is written, and the reading is not waited
    // for (a read in turn ends at once as well).
    if (code == kExitInterrupted && ahead.Busy()) {
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(code);
    }
    return code;
}

}  // namespace
