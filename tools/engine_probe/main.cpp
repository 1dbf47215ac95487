// engine_probe: runs the tone-mapping engine on an image file, stage by stage, exactly as the module's
// filter run and preview run call it, and writes every stage's result so that it can be looked at.
#include <CLI/CLI.hpp>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "params/settings_table.h"
#include "tools/engine_probe/image_files.h"
#include "tools/engine_probe/probe_chain.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Shown below the options in the help text. The output, preview and stats names are spelled out
// again in main, while the stage images take the names RunFinalChain hands to the sink, so a
// renamed output has to be changed here too.
constexpr const char* kFooter = R"(Outputs in DIR:
  log-luminance.exr         buffer A after ExtractLogLuminance (padded width for --wrap360)
  pyramid-level0.exr        level 0 of the Gaussian pyramid (buffer C after AttenuateGradients)
  attenuation-factor.exr    combined attenuation factor (level 0 of buffer B)
  divergence.exr            divergence of the attenuated gradients (buffer A after AttenuateGradients)
  compressed-luminance.exr  exp of the Poisson solution (buffer A after SolvePoisson)
  output.exr | output.tif   final image: float EXR for a float document, 16-bit TIFF for a 16-bit one
  output.png                8-bit display picture of the final image
  preview-SIZE.png          the preview's planar bytes as a picture
  preview-SIZE-display.png  float documents only: the preview bytes with the display exponent 1/2.2
  preview-SIZE-histogram.json  the preview's 256-bin display-luminance histogram
  stats.json                document, parameters, plan, statistics, stage results, levels, timings

Float files (EXR, HDR, float TIFF) become 32-bit documents and 16-bit files 16-bit documents, of their first
three channels. Exit status: 0 done, 1 bad command line or input, 2 an engine stage or a file write failed.)";

// Turns three consecutive planes into RGB triples. For a 2 x 2 picture n is 4, so the green of
// pixel 1 moves from planar[5] to rgb[4]. `planar` must hold at least 3 * width * height bytes.
std::vector<uint8_t> PlanarToInterleaved(const std::vector<uint8_t>& planar, int32_t width, int32_t height) {
    const size_t n = size_t(width) * size_t(height);
    std::vector<uint8_t> rgb(3 * n);
    for (size_t i = 0; i < n; ++i) {
        for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = planar[c * n + i];
    }
    return rgb;
}

// One check after the output also covers a file that could not be opened: the stream is then
// already in a failed state and the insertions do nothing.
bool WriteJson(const fs::path& path, const json& value, std::string& error) {
    std::ofstream out(path);
    out << value.dump(2) << '\n';
    if (!out) {
        error = "cannot write '" + path.string() + "'";
        return false;
    }
    return true;
}

}  // namespace

// Parses the options, reads the document, lays the given settings over the defaults, then makes
// the final run and the preview run. Problems up to and including the creation of the folder end
// the program with 1. After that nothing returns early: a stopped run or a failed write is
// recorded, the remaining outputs are still produced, and the status becomes 2.
int main(int argc, char** argv) {
    CLI::App app{
        "Runs the tone-mapping engine on an image file as the filter would, and writes every stage's "
        "result."};
    app.footer(kFooter);
    app.get_formatter()->column_width(34);

    std::string input, outDir, depth = "auto";
    int32_t previewSize = 512;
    app.add_option("INPUT", input, "image file to tone-map")->required();
    app.add_option("--out-dir", outDir, "folder for the results (created when missing)")->required();
    app.add_option("--depth", depth,
                   "document depth: auto (from the file), 16 (forces a 16-bit document) or 32")
        ->check(CLI::IsMember({"auto", "16", "32"}))
        ->capture_default_str();
    app.add_option("--preview-size", previewSize, "preview size: 512, 768 or 1024")
        ->check(CLI::IsMember({512, 768, 1024}))
        ->capture_default_str();
    // One option per setting, in stored values, named after the block's field ("whitePoint": --white-point).
    std::array<std::optional<int32_t>, params::kSettingCount> given;
    bool wrap360 = false;
    for (size_t i = 0; i < params::kSettingCount; ++i) {
        const params::SettingInfo& s = params::kSettings[i];
        const std::string name = "--" + params::FieldOptionName(s);
        // A setting without a member pointer has no stored integer, so it becomes a plain flag.
        // Every such entry would be bound to the same `wrap360`, which suits exactly one of them
        // in the table.
        if (s.member == nullptr) {
            app.add_flag(name, wrap360, s.optionHelp);
            continue;
        }
        std::string help = std::string(s.optionHelp) + "; stored " + std::to_string(s.low) + ".." +
                           std::to_string(s.high) + ", default " + std::to_string(s.defaultFloat);
        // The second default is mentioned only where the two depths differ, since the depth is not
        // known until the file has been read.
        if (s.default16 != s.defaultFloat)
            help += " (" + std::to_string(s.default16) + " for 16-bit documents)";
        // given[i] stays empty unless the option appears, which keeps "not given" apart from a
        // given value equal to the default. Values outside low..high are rejected during parsing,
        // before Store sees them.
        app.add_option(name, given[i], help)->check(CLI::Range(s.low, s.high));
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A help request also arrives as a ParseError; exit() prints the text and returns 0 for
        // it. The library's various error codes are folded into 1.
        return app.exit(e) == 0 ? 0 : 1;
    }

    // The IsMember check has already limited the text to three values, so the last branch can only
    // mean "auto".
    const DepthChoice depthChoice = depth == "16"   ? DepthChoice::kForce16
                                    : depth == "32" ? DepthChoice::kForceFloat
                                                    : DepthChoice::kAuto;
    ProbeDocument doc;
    std::string error;
    // Read before the output folder is created, so an unusable input leaves no folder behind.
    if (!ReadDocument(input, depthChoice, doc, error)) {
        std::cerr << "engine_probe: " << error << '\n';
        return 1;
    }
    // The defaults depend on the depth of the document, so they can only be taken after reading.
    // Only options that were given overwrite them.
    ToneMappingParameters p = DefaultParameters(doc.depthKind);
    for (size_t i = 0; i < params::kSettingCount; ++i)
        if (given[i]) params::Store(p, params::kSettings[i], *given[i]);
    if (wrap360) p.wrap360 = true;

    const fs::path dir(outDir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The return value of create_directories is not used because it is false for a folder that
    // already exists; the error code and the directory test decide instead.
    if (ec || !fs::is_directory(dir)) {
        std::cerr << "engine_probe: cannot create the output folder '" << outDir << "': " << ec.message()
                  << '\n';
        return 1;
    }

    std::vector<std::string> writeErrors;
    // Takes the result of a write that has just finished and copies the shared `error`. It has to
    // follow each write directly, because the next failure overwrites that text.
    auto note = [&](bool ok) {
        if (!ok) writeErrors.push_back(error);
    };
    // Receives the single-channel planes of the final run and writes each one before returning, so
    // the pointer is not kept. A failed write is noted and does not stop the engine.
    const PlaneSink sink = [&](const std::string& name, int32_t w, int32_t h, const float* values) {
        note(WriteFloatImage((dir / (name + ".exr")).string(), w, h, 1, values, error));
    };

    json report;
    report["input"] = input;
    report["tool"] = "engine_probe";
    int exitCode = 0;

    FinalRun final = RunFinalChain(doc, p, sink);
    report["final"] = final.report;
    // The partial report is kept and gains the error text, so stats.json still shows how far the
    // run came.
    if (!final.ok) {
        std::cerr << "engine_probe: " << input << ": filter run stopped: " << final.error << '\n';
        report["final"]["error"] = final.error;
        exitCode = 2;
    } else {
        const size_t n = size_t(doc.width) * size_t(doc.height);
        std::vector<uint8_t> display(3 * n);
        if (doc.depthKind == kDepthFloat32) {
            note(WriteFloatImage((dir / "output.exr").string(), doc.width, doc.height, 3,
                                 final.outputFloat.data(), error));
            for (size_t i = 0; i < 3 * n; ++i) display[i] = DisplayByte(final.outputFloat[i]);
        } else {
            // Back to the file's range before writing: 32768 becomes 65535 and 16384 becomes
            // 32768. The display bytes below are scaled from these values, so 32768 gives (32768 *
            // 255 + 32767) / 65535 = 128.
            std::vector<uint16_t> file(final.output16.size());
            for (size_t i = 0; i < file.size(); ++i) file[i] = DocumentToFile16(final.output16[i]);
            note(
                Write16BitImage((dir / "output.tif").string(), doc.width, doc.height, 3, file.data(), error));
            // 16-bit documents are display-encoded already.
            for (size_t i = 0; i < 3 * n; ++i)
                display[i] = static_cast<uint8_t>((file[i] * 255u + 32767u) / 65535u);
        }
        note(Write8BitImage((dir / "output.png").string(), doc.width, doc.height, 3, display.data(), error));
    }

    // Runs from the same document and parameters even when the final run stopped, so one failure
    // does not hide the result of the other.
    PreviewRun preview = RunPreviewChain(doc, p, previewSize);
    report["preview"] = preview.report;
    const std::string stem = "preview-" + std::to_string(previewSize);
    if (!preview.ok) {
        std::cerr << "engine_probe: " << input << ": preview run stopped: " << preview.error << '\n';
        report["preview"]["error"] = preview.error;
        exitCode = 2;
    } else {
        std::vector<uint8_t> rgb = PlanarToInterleaved(preview.pixels, preview.width, preview.height);
        note(Write8BitImage((dir / (stem + ".png")).string(), preview.width, preview.height, 3, rgb.data(),
                            error));
        // The loop below changes `rgb` in place, so the plain preview picture has to be written
        // before it.
        if (doc.depthKind == kDepthFloat32) {
            // The host shows a 32-bit document's linear preview bytes through the display exponent.
            for (uint8_t& b : rgb) b = DisplayByte(b / 255.0f);
            note(Write8BitImage((dir / (stem + "-display.png")).string(), preview.width, preview.height, 3,
                                rgb.data(), error));
        }
        note(WriteJson(dir / (stem + "-histogram.json"), json(preview.histogram), error));
    }
    // Written after both runs so that it holds their reports and errors. Failed file writes are
    // not part of it; they go to standard error below.
    note(WriteJson(dir / "stats.json", report, error));

    for (const std::string& e : writeErrors) std::cerr << "engine_probe: " << e << '\n';
    // A failed write alone is enough for status 2, even when both runs succeeded.
    if (!writeErrors.empty()) exitCode = 2;
    // The summary reads whiteLevel and timingsMs.total from the report, and get() throws on a
    // missing value, so RunFinalChain must fill both whenever it sets ok.
    if (final.ok) {
        std::printf("%s: %d x %d, depth kind %d, white level %d, filter run %.1f ms, preview %dx%d\n",
                    input.c_str(), doc.width, doc.height, doc.depthKind,
                    final.report["whiteLevel"].get<int>(), final.report["timingsMs"]["total"].get<double>(),
                    preview.width, preview.height);
    }
    std::printf("results in %s\n", dir.string().c_str());
    return exitCode;
}
