// The host session: a loaded module, the state the host keeps for it between runs (its parameters handle and
// data slot), the host's services, and the phase driver.
//
// Loading a module and running it on a document:
//
//   std::string error;
//   auto session = host_core::HostSession::Load("build/module/ToneMapping.so", &error);
//   if (!session) { report(error); return; }
//   host_core::Document doc(width, height, 3, 32, kModeRGB96);      // fill doc.Samples32() ...
//   host_core::RunResult r = session->Run(doc);                       // Parameters .. Finish
//   if (!r.ok()) report(r.message);                                // e.g. "not enough memory (-108, in
//   Start)"
//
// Scripting: pass a descriptor in at Start and get the recorded one back from Finish:
//
//   host_core::RunOptions options;
//   options.scriptDescriptor = descriptor;          // handed to the module as a handle at Start
//   options.playInfo = kPlayDontDisplay;            // kPlayDisplay asks the module for its dialog
//   r = session->Run(doc, options);
//   if (r.descriptor) ...                           // what closeWriteDescriptorProc produced at Finish
//
// Last-used values: the descriptor registry suite stores into session->registry(); call
// registry().Open(file) first to keep persistent entries in a state file across processes.
//
// Limits and hooks (they stay set for every later run of the session):
//
//   session->memory().SetLimit(32 << 20);                  // handles + buffers
//   session->memory().FailNthAllocation(2, host_core::AllocationKind::kBuffer);
//   session->SetProgressHook([](int32_t done, int32_t total) { ... });
//   session->SetAbortFlag(&interrupted);                   // std::atomic<bool>, e.g. set on Ctrl-C
//   session->SetAbortHook([&] { return ++checks == 3; });  // or any predicate
//   session->SetDisplayPixelsHook(...);                     // natively nothing is drawn without one
//
// Accounting: session->memory().Stats() (handles, buffers, peaks, failures) and session->serviceStats()
// (suites, action descriptors and descriptor tokens still open, callback counts).
//
// Tiles: advanceState delivers inData and outData for the rectangles and planes the module set (the 32-bit
// rectangles of bigDocumentData when the module set PluginUsing32BitCoordinates, else the 16-bit ones) as
// rows of width x (hi - lo + 1) samples, inRowBytes/outRowBytes apart (RunOptions::rowPadding bytes more than
// the samples of a row; none by default). An unpadded input tile of whole document rows with every plane
// points into the document itself (no copy; the document only changes after the call). outData starts as a
// copy of the document; whatever the
// module leaves there is written into the document when the next tile is requested or the phase returns.
// With RunOptions::outputOverInput, an output request of the input's rectangle and planes gets the input
// tile's own memory instead (the document itself when the input tile points into it, which then needs no
// write-back).
// Requests outside the document, with a bad plane range or another input rate than 1.0 fail with
// kResultBadParameters; a tile that does not fit in memory fails with kResultOutOfMemory. Tiles are the
// host's own memory: they do not count against the memory limit (serviceStats().peakTileBytes shows them).
// Before each Continue the host delivers the tiles of the rectangles then set, as advanceState would.
//
// Only one phase runs at a time; the callbacks find the running session through a thread-local pointer and
// report an error when called outside a phase. Nothing throws out of a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/core/bulk_memory.h"
#include "host/core/descriptor.h"
#include "host/core/document.h"
#include "host/core/host_memory.h"
#include "host/core/module_loader.h"
#include "host/core/registry.h"
#include "interface/filter_interface.h"

namespace host_core {

enum class Phase { kNone, kAbout, kParameters, kPrepare, kStart, kContinue, kFinish };
const char* PhaseName(Phase phase);  // "About", "Parameters", ...
Phase PhaseForSelector(int16_t selector);

// A short text for a result code: 0 "no error", -108 "not enough memory", -128 "cancelled", -30100 "bad
// parameters or unsupported document", ... and "error N" for codes the host does not know.
std::string ResultText(int32_t code);

struct RunOptions {
    // The area to filter; the whole document by default. It may reach beyond the document (to try a module's
    // size checks without the memory of such a document): tiles outside the document are then refused.
    std::optional<Rect32> filterRect;
    // Run the Parameters phase first, as a run from the filter menu does; false for a repeated or replayed
    // run that starts at Prepare.
    bool callParameters = true;
    // The scripting descriptor handed in at Start, and how the step is played (kPlay*): kPlayDisplay for a
    // run from the menu, with the dialog, as hosts send it; no window otherwise.
    std::optional<Descriptor> scriptDescriptor;
    int16_t playInfo = kPlayDontDisplay;
    // What the host offers: scripting (descriptorParameters with read and write procs), the basic suite, and
    // the big-document record with 32-bit rectangles.
    bool scripting = true;
    bool basicSuite = true;
    bool bigDocument = true;
    // maxSpace offered at Prepare; by default what the memory limit leaves, or 1 GiB without a limit.
    std::optional<int32_t> maxSpace;
    void* parentWindow = nullptr;  // platformData's owner window
    // Bytes the host leaves between the rows of every tile (rows then start inRowBytes/outRowBytes apart, as
    // with a host that aligns its rows); they hold a marker the module must leave alone.
    int32_t rowPadding = 0;
    // Bound on the Continue calls of one run, against a module that never empties its rectangles.
    int32_t maxContinueCalls = 1 << 20;
    // How many procedures of each table the host counts (numHandleProcs, ...), as a host with shorter tables
    // passes them; at most what this host fills. The entries beyond a shorter count hold a trap that counts
    // the call (serviceStats().beyondCountCalls), standing for whatever lies beyond a real host's table.
    int16_t handleProcCount = 8;
    int16_t bufferProcCount = 5;
    int16_t readProcCount = 5;
    int16_t writeProcCount = 4;
    // The record's errorString (a Pascal string the module may fill for kResultReportString), as hosts offer.
    bool errorString = true;
    // The record's displayPixels (a host without it leaves the module to draw its preview itself).
    bool displayPixels = true;
    // The output tile is the input tile when both are asked for together with the same rectangle and planes,
    // so the result lands straight in the document (or in the one copy written back) and no second
    // picture-sized tile is taken. Only for a document that nobody needs after a failed or cancelled run,
    // which may leave it partly filtered (a command line that writes nothing then); an editor keeps the
    // separate tile. It relies on the module reading each input sample before it writes the same output
    // sample and never after, as the tone-mapping module does.
    bool outputOverInput = false;
};

struct RunResult {
    int16_t result = kResultOk;  // the first non-zero result of a phase, or a host failure
    Phase phase = Phase::kNone;  // the phase that failed
    std::string message;         // empty on success, else ResultText and where, or the host's own reason
                                 // (for kResultReportString the module's own text)
    std::string moduleMessage;   // the module's own text (its errorString), when it gave one
    std::vector<Phase> phases;   // the phases called, in order
    std::optional<Descriptor> descriptor;  // the descriptor the module recorded at Finish, if any
    int16_t recordInfo = kRecordDontDisplay;
    int32_t continueCalls = 0;

    bool ok() const { return result == kResultOk; }
    bool cancelled() const { return result == kResultUserCancelled; }
};

struct ServiceStats {
    int64_t suitesHeld = 0;             // AcquireSuite calls not yet released
    int64_t actionDescriptorsLive = 0;  // made or got, not yet freed
    int64_t readTokensOpen = 0;
    int64_t writeTokensOpen = 0;
    int64_t advanceStateCalls = 0;
    int64_t progressCalls = 0;
    int64_t abortCalls = 0;
    int64_t displayPixelsCalls = 0;
    int64_t invalidCalls = 0;      // bad tokens, unknown suites, unbalanced releases, null arguments ...
    int64_t beyondCountCalls = 0;  // procedures called beyond their table's declared count
    int32_t lastProgressDone = 0;
    int32_t lastProgressTotal = 0;
    int64_t peakTileBytes = 0;        // the largest inData + outData held at once
    int64_t paddingBytesChanged = 0;  // bytes between output rows the module wrote to
};

using ProgressHook = std::function<void(int32_t done, int32_t total)>;
using AbortHook = std::function<bool()>;
using DisplayPixelsHook = std::function<int16_t(const PSPixelMap& source, const Rect32& sourceRect,
                                                int32_t dstRow, int32_t dstCol, void* platformContext)>;

class FilterRun;

class HostSession {
  public:
    // Loads the module file; null and *error (naming the file) when it cannot be loaded.
    static std::unique_ptr<HostSession> Load(const std::filesystem::path& moduleFile, std::string* error);
    explicit HostSession(std::unique_ptr<ModuleLibrary> module);
    // A module whose entry point is linked into this process (not unloaded by the session).
    explicit HostSession(PluginEntryProc entry);
    ~HostSession();  // disposes of the parameters handle and the data slot's handle, then unloads
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Parameters, Prepare, Start, Continue until the rectangles are empty, Finish. Stops at the first phase
    // that reports a failure (Finish only runs after a successful filtering).
    RunResult Run(Document& document, const RunOptions& options = {});
    RunResult About(void* parentWindow = nullptr);

    HostMemory& memory() { return memory_; }
    DescriptorRegistry& registry() { return registry_; }

    void SetProgressHook(ProgressHook hook) { progressHook_ = std::move(hook); }
    void SetAbortHook(AbortHook hook) { abortHook_ = std::move(hook); }
    void SetAbortFlag(const std::atomic<bool>* flag) { abortFlag_ = flag; }
    void SetDisplayPixelsHook(DisplayPixelsHook hook) { displayHook_ = std::move(hook); }

    ServiceStats serviceStats() const { return stats_; }

    // What the module keeps between runs: its parameters handle and its data slot (a handle, or 0).
    HostHandle parametersHandle() const { return parametersHandle_; }
    intptr_t dataSlot() const { return dataSlot_; }
    // The current bytes of the parameters handle (empty without one), e.g. to look at the module's block.
    std::vector<unsigned char> ParametersBytes() const;
    // Forgets the module's state as a host does when it unloads the module: disposes of both handles.
    void ResetModuleState();

    PluginEntryProc entry() const { return entry_; }
    const ModuleLibrary* module() const { return module_.get(); }

  private:
    friend class FilterRun;
    friend struct Services;

    std::unique_ptr<ModuleLibrary> module_;
    PluginEntryProc entry_ = nullptr;
    HostMemory memory_;
    DescriptorRegistry registry_;
    ProgressHook progressHook_;
    AbortHook abortHook_;
    const std::atomic<bool>* abortFlag_ = nullptr;
    DisplayPixelsHook displayHook_;
    ServiceStats stats_;

    HostHandle parametersHandle_ = nullptr;
    intptr_t dataSlot_ = 0;

    // Objects handed to the module, keyed by the pointer it holds.
    struct ReadToken;
    struct WriteToken;
    std::unordered_map<const void*, std::unique_ptr<Descriptor>> actionDescriptors_;
    std::unordered_map<const void*, std::unique_ptr<ReadToken>> readTokens_;
    std::unordered_map<const void*, std::unique_ptr<WriteToken>> writeTokens_;
    std::unordered_map<std::string, int64_t> suitesHeld_;
};

// One run on one document, phase by phase, for callers that look at the record between phases (tests).
// HostSession::Run is built on it:
//
//   host_core::FilterRun run(*session, doc, options);
//   int16_t r = run.Call(kSelectorPrepare);
//   EXPECT_EQ(run.record().maxSpace, 524303);
class FilterRun {
  public:
    FilterRun(HostSession& session, Document& document, const RunOptions& options = {});
    ~FilterRun();  // disposes of descriptor handles still in the record
    FilterRun(const FilterRun&) = delete;
    FilterRun& operator=(const FilterRun&) = delete;

    // Calls the entry point with this record (the data slot and parameters handle of the session) and a fresh
    // result slot; writes outData back into the document when it returns. Returns the result slot.
    int16_t Call(int16_t selector);
    // What the host does before each Continue: delivers the tiles of the rectangles now set. 0 or an error.
    int16_t DeliverTiles();
    // True when the input, output and mask rectangles are all empty.
    bool RectanglesEmpty() const;

    // Replaces the record's descriptor with a new handle holding `descriptor` (host-owned until the module
    // disposes of it). Run does this just before Start.
    void HandInDescriptor(const Descriptor& descriptor);
    // The descriptor the module stored with closeWriteDescriptorProc, parsed; the handle is disposed of.
    std::optional<Descriptor> TakeRecordedDescriptor();

    FilterRecord& record() { return record_; }
    // The Pascal string the module left in errorString, as text.
    std::string ErrorString() const;
    Document& document() { return document_; }
    HostSession& session() { return session_; }

  private:
    friend struct Services;

    // A tile's bytes start uninitialised: its copy writes every one of them, on several threads.
    using TileBytes = UninitializedBytes;

    Rect32 InRect() const;
    Rect32 OutRect() const;
    Rect32 MaskRect() const;
    bool Uses32BitRects() const;
    // shareDocument: the tile may point into the document instead of a copy (for input tiles).
    int16_t CopyTile(const Rect32& rect, int16_t lo, int16_t hi, TileBytes& tile, void** data,
                     int32_t* rowBytes, int32_t* columnBytes, int32_t* planeBytes, bool shareDocument);
    void WriteBack();

    HostSession& session_;
    Document& document_;
    RunOptions options_;
    FilterRecord record_{};
    HandleProcs handleProcs_{};
    BufferProcs bufferProcs_{};
    BasicSuite basicSuite_{};
    ReadDescriptorProcs readProcs_{};
    WriteDescriptorProcs writeProcs_{};
    DescriptorParameters descriptorParameters_{};
    BigDocumentRecord bigDocument_{};
    PlatformData platformData_{};
    unsigned char errorString_[256]{};

    TileBytes inTile_;
    TileBytes outTile_;
    const TileBytes* writeBackFrom_ = &outTile_;  // inTile_ when the output shares the input's copy
    bool writeBackPending_ = false;
    Rect32 pendingRect_{};
    int16_t pendingLo_ = 0;
    int16_t pendingHi_ = -1;

    HostHandle handedIn_ =
        nullptr;  // the script descriptor given at Start, while the module has not disposed it
    HostHandle written_ = nullptr;  // the last handle closeWriteDescriptorProc made
};

}  // namespace host_core
