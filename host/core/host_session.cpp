/*
 * Drives a module through its calls and turns the outcome into a RunResult. Run makes a FilterRun,
 * calls Parameters if asked, then Prepare and Start, and alternates tile delivery with Continue
 * until the module leaves its rectangles empty; Finish comes last. A failing call ends the
 * sequence at once, without Finish. The parameters handle and the data slot belong to the session
 * and outlast a run, so a later run sees what an earlier one left, until ResetModuleState clears
 * them.
 */
#include "host/core/host_session.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "host/core/session_services.h"
#include "interface/layout_table.h"

namespace host_core {

// The current session and run are kept per thread, so sessions working on different threads do not
// see each other's.
thread_local HostSession* tSession = nullptr;
thread_local FilterRun* tRun = nullptr;

// ---------------------------------------------------------------------------------------------------------
// Names and messages.

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kAbout:
            return "About";
        case Phase::kParameters:
            return "Parameters";
        case Phase::kPrepare:
            return "Prepare";
        case Phase::kStart:
            return "Start";
        case Phase::kContinue:
            return "Continue";
        case Phase::kFinish:
            return "Finish";
        default:
            return "none";
    }
}

Phase PhaseForSelector(int16_t selector) {
    switch (selector) {
        case kSelectorAbout:
            return Phase::kAbout;
        case kSelectorParameters:
            return Phase::kParameters;
        case kSelectorPrepare:
            return Phase::kPrepare;
        case kSelectorStart:
            return Phase::kStart;
        case kSelectorContinue:
            return Phase::kContinue;
        case kSelectorFinish:
            return Phase::kFinish;
        default:
            return Phase::kNone;
    }
}

std::string ResultText(int32_t code) {
    switch (code) {
        case kResultOk:
            return "no error";
        case kResultOutOfMemory:
            return "not enough memory";
        case kResultUserCancelled:
            return "cancelled";
        case kResultBadParameters:
            return "bad parameters or unsupported document";
        case kResultMissingParameter:
            return "a required parameter is missing";
        case kResultReadError:
            return "a descriptor held a key the module does not know";
        case kResultSuitesUnavailable:
            return "the host's suites are not available";
        case kResultBadMode:
            return "the filter does not work on documents of this mode";
        case kResultReportString:
            return "the module reported an error";
        default:
            // Reached by codes without a case of their own: a positive one means the module has
            // already informed the user, while -5, say, would give "error -5".
            if (code > 0) return "the module has shown its message";
            return "error " + std::to_string(code);
    }
}
// ---------------------------------------------------------------------------------------------------------
// HostSession.

std::unique_ptr<HostSession> HostSession::Load(const std::filesystem::path& moduleFile, std::string* error) {
    std::unique_ptr<ModuleLibrary> lib = ModuleLibrary::Load(moduleFile, error);
    if (!lib) return nullptr;
    return std::make_unique<HostSession>(std::move(lib));
}

// The entry is read from module_, not from the parameter, which is empty after the move. This
// relies on module_ being declared before entry_.
HostSession::HostSession(std::unique_ptr<ModuleLibrary> module)
    : module_(std::move(module)), entry_(module_ ? module_->entry() : nullptr) {}

HostSession::HostSession(PluginEntryProc entry) : entry_(entry) {}

HostSession::~HostSession() {
    ResetModuleState();
}

// Frees what the module keeps between calls. The data slot is a plain integer that a module may
// use for something other than a handle, so it is disposed only if its value is a live handle.
// Testing with IsHandle first also keeps a handle the module has freed itself out of the
// invalid-call count.
void HostSession::ResetModuleState() {
    if (parametersHandle_ && memory_.IsHandle(parametersHandle_)) memory_.DisposeHandle(parametersHandle_);
    parametersHandle_ = nullptr;
    void* data = reinterpret_cast<void*>(dataSlot_);
    if (data && memory_.IsHandle(data)) memory_.DisposeHandle(data);
    dataSlot_ = 0;
}

// A copy, so it stays valid when the module changes or frees its handle; empty when there is no
// live handle.
std::vector<unsigned char> HostSession::ParametersBytes() const {
    const unsigned char* p = memory_.HandleData(parametersHandle_);
    if (!p) return {};
    return std::vector<unsigned char>(p, p + memory_.HandleSize(parametersHandle_));
}

// Needs no document and so no FilterRun: the scope gets a null run. The record and its tables live
// on the stack, so they are gone once this returns, while the data slot is the same one Run uses.
RunResult HostSession::About(void* parentWindow) {
    RunResult out;
    if (!entry_) {
        out.result = kResultBadParameters;
        out.message = "no module loaded";
        return out;
    }
    BasicSuite basic = {&Services::AcquireSuite,  &Services::ReleaseSuite, &Services::IsEqual,
                        &Services::AllocateBlock, &Services::FreeBlock,    &Services::ReallocateBlock,
                        &Services::Undefined};
    PlatformData platform = {parentWindow};
    AboutRecord record{};
    record.platformData = &platform;
    record.sSPBasic = &basic;
    int16_t result = kResultOk;
    {
        ActiveScope scope(this, nullptr);
        entry_(kSelectorAbout, &record, &dataSlot_, &result);
    }
    out.phases.push_back(Phase::kAbout);
    if (result != kResultOk) {
        out.result = result;
        out.phase = Phase::kAbout;
        out.message = ResultText(result) + " (" + std::to_string(result) + ", in About)";
    }
    return out;
}

RunResult HostSession::Run(Document& document, const RunOptions& options) {
    RunResult out;
    if (!entry_) {
        out.result = kResultBadParameters;
        out.message = "no module loaded";
        return out;
    }
    try {
        FilterRun run(*this, document, options);
        auto call = [&](int16_t selector) {
            const int16_t r = run.Call(selector);
            const Phase phase = PhaseForSelector(selector);
            out.phases.push_back(phase);
            if (r != kResultOk) {
                out.result = r;
                out.phase = phase;
                // The module's own text is used only with kResultReportString; if it is empty, the
                // general text for the code takes its place.
                const std::string text = r == kResultReportString ? run.ErrorString() : std::string();
                out.moduleMessage = text;
                out.message = (text.empty() ? ResultText(r) : text) + " (" + std::to_string(r) + ", in " +
                              PhaseName(phase) + ")";
            }
            return r == kResultOk;
        };
        if (options.callParameters && !call(kSelectorParameters)) return out;
        if (!call(kSelectorPrepare)) return out;
        // Comes after Prepare and before Start, so Start is the first call of this run to find the
        // descriptor in the record.
        if (options.scriptDescriptor) run.HandInDescriptor(*options.scriptDescriptor);
        if (!call(kSelectorStart)) return out;
        // The rectangles are looked at again after Start and after each Continue. A module that
        // leaves them empty in Start goes straight to Finish.
        while (!run.RectanglesEmpty()) {
            // Stops a module that keeps asking. With a maximum of 2, two Continue calls are made
            // and a third request ends the run; pixels written back by then stay in the document.
            if (out.continueCalls >= options.maxContinueCalls) {
                out.result = kResultBadParameters;
                out.phase = Phase::kContinue;
                out.message = "the module did not finish: it still asked for pixels after " +
                              std::to_string(out.continueCalls) + " Continue calls";
                return out;
            }
            const int16_t delivered = run.DeliverTiles();
            if (delivered != kResultOk) {
                out.result = delivered;
                out.phase = Phase::kContinue;
                out.message = ResultText(delivered) + " (" + std::to_string(delivered) +
                              ", delivering the pixels of Continue)";
                return out;
            }
            ++out.continueCalls;
            if (!call(kSelectorContinue)) return out;
        }
        if (!call(kSelectorFinish)) return out;
        // The block is absent when scripting is off. Both this and the descriptor must be taken
        // before the FilterRun is destroyed, as its destructor disposes a written descriptor still
        // in the slot.
        out.recordInfo = run.record().descriptorParameters ? run.record().descriptorParameters->recordInfo
                                                           : static_cast<int16_t>(kRecordDontDisplay);
        out.descriptor = run.TakeRecordedDescriptor();
    } catch (const std::bad_alloc&) {
        out.result = kResultOutOfMemory;
        out.message = "not enough memory for the host";
    } catch (const std::exception& e) {
        out.result = kResultBadParameters;
        out.message = std::string("host failure: ") + e.what();
    }
    return out;
}

}  // namespace host_core
