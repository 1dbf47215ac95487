#include "host/tonemap/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "text/utf8.h"

namespace tonemap {
namespace {

std::string Quoted(const std::string& name) {
    return "'" + name + "'";
}

// The parser's handles of the setting options, to tell afterwards which were given.
struct SettingOptions : std::array<CLI::Option*, kSettingCount> {
    CLI::Option* noWrap = nullptr;
};
struct ModuleOptions {
    CLI::Option* list = nullptr;
    CLI::Option* about = nullptr;
};

// The range check of a setting, with a message that names the range as --help shows it.
CLI::Validator ShownRange(int index) {
    const SettingOption& s = Settings()[index];
    return CLI::Validator(
        [s, index](std::string& text) -> std::string {
            if (text.empty()) return "an empty value; give a number " + RangeText(index);
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0') return "";  // the conversion reports non-numbers
            if (v >= s.low && v <= s.high) return "";
            return text + " is outside " + RangeText(index);
        },
        "");
}

// --memory-limit: a finite number of MiB above 0, at most 1 TiB (a double beyond it would overflow the byte
// count).
CLI::Validator MemoryRange() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = std::strtod(text.c_str(), &end);
            if (!text.empty() && end != text.c_str() && *end == '\0' && v > 0 && v <= 1048576.0) return "";
            return "'" + text + "' is not a memory size: give MiB above 0 and at most 1048576 (1 TiB)";
        },
        "MiB");
}

// An option given with an empty value ("--preset ''") is a mistake, never "not given".
CLI::Validator NonEmpty() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "an empty value" : ""; }, "");
}

// What --help and --version say about the program as a whole.
void DescribeProgram(CLI::App& app) {
    app.get_formatter()->column_width(36);
    app.name("tonemap");  // not the path it was started by
    app.set_version_flag("--version", std::string("tonemap ") + TONEMAP_VERSION,
                         "print the program name and version (tonemap " TONEMAP_VERSION ") and exit");
    // "/..." is a path, never an option, on every system.
    app.allow_windows_style_options(false);
    app.footer(
        "Settings are the values the filter's dialog shows. Output formats follow the file name: .exr .hdr "
        ".pfm\n"
#ifdef _WIN32
        "keep linear float; .png and .jpg get display values (a float image's result\n"
#else
        "keep linear float (.tif too with --bits 32); .png .jpg .tif get display values (a float image's "
        "result\n"
#endif
        "encoded with the 1/2.2 exponent; a 16-bit image's samples as they are). Grayscale files are "
        "tone-mapped\n"
        "as RGB with three equal channels and written as RGB. Alpha and further channels come back "
        "untouched, by\n"
        "name; a format that cannot hold one leaves it out with a note. The filter sees straight colour: "
        "OpenEXR's\n"
        "colour (associated with alpha) is divided by alpha on reading and multiplied again for OpenEXR "
        "outputs;\n"
        "where alpha is below 1/256 (light a nearly uncovered pixel emits) it is kept as stored (see "
        "--alpha).\n"
        "Presets and actions: an action's settings win over a preset's, options given win over both.\n"
#ifdef _WIN32
        "This Windows build reads and writes no TIFF files, reads no DWA-compressed OpenEXR files and "
        "carries no\n"
        "metadata over.\n"
#endif
        "Exit status: 0 done, 1 a file failed, 2 bad command line, 130 interrupted (Ctrl-C).");
}

// One option per setting of the filter, in the "Settings" group.
void DefineSettingOptions(CLI::App& app, CommandLine& cl, SettingOptions& options) {
    const SettingValues defaults = DefaultValues(32);
    for (int i = 0; i < kSettingCount; ++i) {
        const SettingOption& s = Settings()[i];
        const std::string name = std::string("--") + s.option;
        std::string help = s.help;
        CLI::Option* o = nullptr;
        if (i == kWrap360) {
            // Two flags rather than a negated one, whose default CLI11 would print as "{false}".
            CLI::Option* off = app.add_flag("--no-wrap360", cl.noWrapFlag,
                                            "the image does not wrap around (default, except for OpenEXR "
                                            "latitude-longitude maps)");
            off->group("Settings");
            o = app.add_flag("--wrap360", cl.wrapFlag, std::string(s.help) + " (default off)")->excludes(off);
            options.noWrap = off;
        } else if (i == kLightSmoothing) {
            o = app.add_option(
                       name, cl.lightSmoothingWord,
                       help + ": " + JoinedWords(", ") + " (default " + FormatValue(i, *defaults[i]) + ")")
                    ->check(CLI::IsMember(LightSmoothingWords()));
        } else if (s.isFloat) {
            o = app.add_option(name, cl.floatValues[i],
                               help + ", " + RangeText(i) + " (default " + FormatValue(i, *defaults[i]) + ")")
                    ->check(ShownRange(i));
        } else {
            std::string def = FormatValue(i, *defaults[i]);
            if (i == kStrength) def += "; " + FormatValue(i, *DefaultValues(16)[i]) + " for 16-bit images";
            o = app.add_option(name, cl.intValues[i], help + ", " + RangeText(i) + " (default " + def + ")")
                    ->check(ShownRange(i));
        }
        o->type_name(s.isFloat ? "X" : i == kLightSmoothing ? "WORD" : i == kWrap360 ? "" : "N");
        o->group("Settings");
        options[i] = o;
    }
}

// Every option, bound to its field of cl, in the order --help lists them.
void DefineOptions(CLI::App& app, CommandLine& cl, SettingOptions& settings, ModuleOptions& module) {
    app.add_option("INPUT", cl.inputs, "image files to tone-map");
    app.add_option("-o,--output", cl.output, "output file (one input); the format follows its extension");
    app.add_option("--out-dir", cl.outDir, "folder for the outputs of several inputs (must exist)");
    app.add_option("--format", cl.formats,
                   "with --out-dir: extensions written per input, e.g. png,exr (default png)")
        ->delimiter(',');
    app.add_option("--names", cl.names,
                   "with --out-dir: the outputs' names, {name} and {ext} standing for the input's name and "
                   "extension (default {name}; {name}-{ext} keeps a.exr and a.hdr apart)")
        ->type_name("PATTERN");
    app.add_option("--suffix", cl.suffix, "with --out-dir: added to each output's name, e.g. _tm")
        ->type_name("TEXT");
    app.add_option("--depth", cl.depth,
                   "document depth: auto (from the file), 16 (promotes 8-bit files) or 32 (float: 8- and "
                   "16-bit files are decoded to linear light by their ICC profile's curve, their gamma or "
                   "sRGB's)")
        ->check(CLI::IsMember({"auto", "16", "32"}))
        ->capture_default_str();
    app.add_option(
           "--alpha", cl.alpha,
           "how the colour of a file with alpha is taken: associated (divided by alpha for the filter "
           "where alpha is at least 1/256, kept as stored below it, multiplied again in OpenEXR "
           "outputs), straight (as stored) or ignore (as stored, and OpenEXR outputs get it as it "
           "comes; the alpha is kept); default: what the file says (OpenEXR: associated, PNG"
#ifndef _WIN32
           " and TIFF"
#endif
           ": straight)")
        ->check(CLI::IsMember({"associated", "straight", "ignore"}))
        ->type_name("MODE");
    app.add_option("--bits", cl.bits,
#ifdef _WIN32
                   "sample bits of PNG outputs: 8 or 16 (default 16; JPEG is 8)")
#else
                   "sample bits of PNG/TIFF outputs: 8 or 16 (default 16; JPEG is 8); 32 gives float TIFF")
#endif
        ->check(CLI::IsMember({8, 16, 32}));
    app.add_flag("--half", cl.half, "half floats in EXR outputs");
    app.add_flag(
        "--no-metadata", cl.noMetadata,
        "write neither the input's metadata (EXIF, dates, ...) nor the settings used into the outputs "
        "(their colour encoding is always said)");
    app.add_option("--quality", cl.quality, "JPEG quality, 1..100 (default 95)")->check(CLI::Range(1, 100));
    app.add_option(
           "--compression", cl.compression,
           "PNG: zlib level 0 (fastest) to 9 (smallest), default 1; EXR: none, rle, zips, zip (default)"
#ifndef _WIN32
           ", piz, dwaa or dwab (lossy); TIFF: none, lzw or zip (default)"
#endif
           )
        ->type_name("LEVEL|METHOD");

    DefineSettingOptions(app, cl, settings);

    app.add_option("--preset", cl.preset, "load settings from an XMP settings file (it holds no --wrap360)")
        ->group("Settings files");
    app.add_option(
           "--save-preset", cl.savePreset,
           "write the effective settings as an XMP settings file; the format has no element for --wrap360")
        ->group("Settings files");
    app.add_option(
           "--action", cl.action,
           "replay the settings of a recorded action (JSON, --wrap360 included); with --preset as well, the "
           "action's settings win, and options given win over both")
        ->group("Settings files");
    app.add_flag(
           "--print-settings", cl.printSettings,
           "print the settings each image was tone-mapped with as JSON (without an input: the settings a "
           "float image would get)")
        ->group("Settings files");
    app.add_option("--record", cl.record, "record the settings the filter returns as an action (JSON)")
        ->group("Settings files");
    app.add_flag("--remember", cl.remember,
                 "start from the settings of the previous remembering run, and keep these")
        ->group("Settings files");
    app.add_option("--state", cl.state, "state file of the remembered settings (implies --remember)")
        ->group("Settings files");
    app.add_flag("--force", cl.force, "replace outputs that are write-protected (they keep their mode)");

    app.add_flag(
        "-q,--quiet", cl.quiet,
        "no progress, notes or summary; errors, warnings and the files a batch failed on still show");
    app.add_flag("-v,--verbose", cl.verbose, "describe each document and print timings");
    app.add_flag("--timings", cl.timings, "print the time of reading, filtering and writing each file");
    app.add_option("--module", cl.moduleFile,
                   "the filter module file (default: found beside tonemap or in the build)");
    module.list = app.add_option("--list", cl.listModule,
                                 "print what the host reads from a module file's resources and exit")
                      ->expected(0, 1)
                      ->type_name("[MODULE]");
    module.about = app.add_option("--about", cl.aboutModule, "show the filter's About box and exit")
                       ->expected(0, 1)
                       ->type_name("[MODULE]");
    app.add_option("--memory-limit", cl.memoryLimitMiB,
                   "memory the filter may take, in MiB (default: no limit)")
        ->check(MemoryRange());
    app.add_option(
           "--threads", cl.threads,
           "threads for filtering, reading and writing (default: one per core); the result is the same "
           "for every count")
        ->check(CLI::Range(1, 256));
    // Last, so that it reaches every option that takes a value. An option given twice takes its last value,
    // as wrapper scripts that append to a command line expect.
    for (CLI::Option* o : app.get_options()) {
        if (o->get_type_size() != 0 && o->get_expected_min() > 0) o->check(NonEmpty());
        if (!o->get_positional() && o->get_expected_max() <= 1)
            o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
}

// Letters to change, add or remove to make one word the other.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The option a misspelt one most likely meant ("" when none is close).
std::string ClosestOption(const CLI::App& app, const std::string& given) {
    std::string best;
    size_t bestDistance = std::max<size_t>(2, given.size() / 4) + 1;
    for (const CLI::Option* o : app.get_options()) {
        for (const std::string& name : o->get_lnames()) {
            const size_t d = EditDistance(given, "--" + name);
            if (d < bestDistance) bestDistance = d, best = "--" + name;
        }
    }
    return best;
}

// The parser's complaint in tonemap's words.
std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& e) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // "The following argument(s) was/were not expected: A B"
        std::istringstream words(what.substr(what.find(": ") == std::string::npos ? 0 : what.find(": ") + 2));
        std::string text, word;
        while (words >> word) {
            const std::string closest = word.rfind("-", 0) == 0 ? ClosestOption(app, word) : "";
            text += (text.empty() ? "" : "; ") +
                    std::string(word.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") +
                    Quoted(word) + (closest.empty() ? "" : ": did you mean " + closest + "?");
        }
        return text.empty() ? what : text;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
        what.find(" missing") != std::string::npos)
        return what.substr(0, what.find(':')) + " needs a value";
    if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
        // "Could not convert: --strength = abc"
        const size_t colon = what.find(": "), equals = what.find(" = ");
        if (colon != std::string::npos && equals != std::string::npos && equals > colon)
            return what.substr(colon + 2, equals - colon - 2) + ": " + Quoted(what.substr(equals + 3)) +
                   " is not a number";
    }
    return what;
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, char** argv, CommandLine& cl, std::string& error) {
#ifdef _WIN32
    CLI::App app{"Tone-maps HDR images (OpenEXR, Radiance HDR, PFM, PNG) through the Tone Mapping filter."};
#else
    CLI::App app{
        "Tone-maps HDR images (OpenEXR, Radiance HDR, PFM, TIFF, PNG) through the Tone Mapping filter."};
#endif
    DescribeProgram(app);
    SettingOptions settings{};
    ModuleOptions module;
    DefineOptions(app, cl, settings, module);

    try {
#ifdef _WIN32
        // The narrow argv holds the system code page's version of the names; the wide command line all of
        // them.
        (void)argc, (void)argv;
        const std::vector<std::string> arguments = utf8::CommandLineArguments();
        std::vector<const char*> pointers;
        for (const std::string& a : arguments) pointers.push_back(a.c_str());
        app.parse(static_cast<int>(pointers.size()), pointers.data());
#else
        app.parse(argc, argv);
#endif
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0) {
            error = ParseErrorText(app, e);
            return ParseOutcome::kUsageError;
        }
        // Help and version; they may quote the names given.
        std::ostringstream out, err;
        app.exit(e, out, err);
        utf8::Print(stdout, out.str());
        utf8::Print(stderr, err.str());
        return ParseOutcome::kPrinted;
    }
    for (int i = 0; i < kSettingCount; ++i)
        cl.settingGiven[i] = settings[i]->count() > 0 || (i == kWrap360 && settings.noWrap->count() > 0);
    cl.listGiven = module.list->count() > 0;
    cl.aboutGiven = module.about->count() > 0;
    return ParseOutcome::kRun;
}

}  // namespace tonemap
