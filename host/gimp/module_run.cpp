/*
 * Finds and loads the filter module, runs it on a document and turns a failure into text for the
 * user. LoadModule asks ModuleFile for the path and returns a session, or null with the error
 * filled in. RunFilter uses that session with the settings as a descriptor and chooses its message
 * from the result code, the module's own words and the document's size. During the run standard
 * error is redirected for the whole process, so text from other threads is caught too.
 */
#include "host/gimp/module_run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "host/tonemap/run_guard.h"

namespace fs = std::filesystem;

namespace gimp {
namespace {

// Standard error goes into a temporary file while it is held, and is copied to the real one afterwards, so
// the text stays on the terminal too.
class CaughtStandardError {
  public:
    // The first flush sends text already buffered to the real stream, so it is not taken for the
    // module's. saved_ stays -1 if any step fails; standard error is then left alone and Release
    // returns an empty string.
    CaughtStandardError() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = file_ != nullptr ? ::dup(STDERR_FILENO) : -1;
        if (saved_ >= 0 && ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
            ::close(saved_);
            saved_ = -1;
        }
    }
    // Restores the stream when the run throws. After an explicit Release it does nothing, since
    // saved_ is -1 and file_ is null.
    ~CaughtStandardError() { Release(); }
    CaughtStandardError(const CaughtStandardError&) = delete;
    CaughtStandardError& operator=(const CaughtStandardError&) = delete;

    // Restores standard error and returns what was written to it.
    std::string Release() {
        std::string text;
        if (saved_ >= 0) {
            // Must precede the dup2 below: text still in the buffer would otherwise go to the real
            // stream and be missing from the result.
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
            // The duplicated descriptor shares its offset with file_, which stands at the end of
            // the written text.
            std::rewind(file_);
            char buffer[4096];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        return text;
    }

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

fs::path ModuleFile(const fs::path& folder) {
    // The variable wins even over an explicit folder; set but empty counts as unset.
    if (const char* env = std::getenv("TONEMAP_MODULE"); env != nullptr && *env != '\0') return env;
    if (!folder.empty()) return folder / "ToneMapping.so";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the bare name is left, relative to the current directory.
    return ec ? fs::path("ToneMapping.so") : self.parent_path() / "ToneMapping.so";
}

std::unique_ptr<host_core::HostSession> LoadModule(std::string& error, const fs::path& folder) {
    const fs::path file = ModuleFile(folder);
    std::error_code ec;
    // With an error code the check does not throw; a path that cannot be examined is reported as
    // missing.
    if (!fs::exists(file, ec)) {
        error = "The filter module '" + file.string() +
                "' is missing: install the plug-in again with its module "
                "(scripts/install-gimp.sh).";
        return nullptr;
    }
    std::string why;
    auto session = host_core::HostSession::Load(file, &why);
    if (!session) error = why + "; install the plug-in again (scripts/install-gimp.sh).";
    return session;
}

std::string LowPrecisionMessage(const std::string& moduleText) {
    return Trimmed(moduleText) +
           "\n\nIn GIMP: Image > Precision > 16 bit integer or 32 bit floating point, then run the filter "
           "again.";
}

FilterOutcome RunFilter(host_core::HostSession& session, host_core::Document& document,
                        const SettingValues& values, const std::string& area) {
    host_core::RunOptions options;
    options.scriptDescriptor = tonemap::DescriptorOf(values);
    options.playInfo = kPlayDontDisplay;
    FilterOutcome out;
    host_core::RunResult r;
    std::string moduleText;
    try {
        // Lives inside the try block, so unwinding puts standard error back before a handler runs.
        CaughtStandardError caught;
        r = session.Run(document, options);
        moduleText = caught.Release();
    } catch (const std::bad_alloc&) {
        out.message = "Not enough memory to tone-map " + area + ".";
        return out;
    } catch (const std::exception& e) {
        out.message = std::string("The filter failed: ") + e.what();
        return out;
    }
    out.ok = r.ok();
    out.cancelled = r.cancelled();
    // Neither case needs a message, so the rest deals with failures alone.
    if (out.ok || out.cancelled) return out;
    const std::string size = std::to_string(document.width()) + " x " + std::to_string(document.height());
    // The module says why in the host's error string (a run without windows), or on standard error.
    if (!r.moduleMessage.empty()) moduleText = r.moduleMessage;
    // The first matching case wins, from the most specific to the general. An 80 x 400 document
    // refused for bad parameters gets the 100-pixel text, as its width is below 100, and is not
    // examined for an empty range.
    if (document.depth() == 8 && !Trimmed(moduleText).empty())
        out.message = LowPrecisionMessage(moduleText);
    else if (r.result == kResultOutOfMemory)
        out.message = "Not enough memory to tone-map " + area + " (" + size +
                      " pixels): close other images or select a smaller area.";
    else if ((r.result == kResultBadParameters || r.result == kResultReportString) &&
             (document.width() < 100 || document.height() < 100))
        out.message =
            "The filter needs at least 100 pixels in each direction; " + area + " is " + size + " pixels.";
    else if (r.result == kResultBadParameters && r.phase == host_core::Phase::kStart &&
             tonemap::HasNoRange(document))
        out.message = "There is no range to tone-map in " + area +
                      ": every pixel is black, the same value, negative or not a number.";
    else
        out.message =
            "The filter failed: " + r.message + (moduleText.empty() ? "" : "\n" + Trimmed(moduleText));
    return out;
}

}  // namespace gimp
