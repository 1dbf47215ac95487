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

#include "interface/layout_table.h"

namespace tmhost {

// ---------------------------------------------------------------------------------------------------------
// Objects behind the module's tokens.

struct HostSession::ReadToken {
    Descriptor descriptor;
    std::vector<DescriptorKey> expected;  // the module's key list as it was at open
    DescriptorKey* list = nullptr;  // the module's own list (as long as `expected`), marked as delivered
    size_t next = 0;
    const Descriptor::Entry* current = nullptr;
    int16_t firstError = kResultOk;
};

struct HostSession::WriteToken {
    Descriptor descriptor;
};

namespace {

thread_local HostSession* tSession = nullptr;
thread_local FilterRun* tRun = nullptr;

// Makes a session (and a run) the target of the callbacks for the duration of one entry-point call.
class ActiveScope {
  public:
    ActiveScope(HostSession* session, FilterRun* run) : session_(tSession), run_(tRun) {
        tSession = session;
        tRun = run;
    }
    ~ActiveScope() {
        tSession = session_;
        tRun = run_;
    }

  private:
    HostSession* session_;
    FilterRun* run_;
};

constexpr int64_t kDefaultSpace = int64_t{1} << 30;
constexpr size_t kMaxKeyList = 4096;            // a key list without its terminating 0 is cut off here
constexpr unsigned char kPaddingMarker = 0xA5;  // fills the bytes a padding host leaves between rows

int32_t ClampToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}
int16_t ClampToInt16(int64_t v) {
    return static_cast<int16_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(), std::numeric_limits<int16_t>::max()));
}
Rect16 ToRect16(const Rect32& r) {
    return {ClampToInt16(r.top), ClampToInt16(r.left), ClampToInt16(r.bottom), ClampToInt16(r.right)};
}
Rect32 ToRect32(const Rect16& r) {
    return {r.top, r.left, r.bottom, r.right};
}
bool IsEmpty(const Rect32& r) {
    return r.bottom <= r.top || r.right <= r.left;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The callbacks. Each finds the running session (and run) through the thread-local pointers, checks what the
// module hands it, and never lets an exception out.

struct Services {
    static HostSession* S() { return tSession; }
    static void Invalid() {
        if (tSession) ++tSession->stats_.invalidCalls;
    }
    static void BeyondCount() {
        if (tSession) ++tSession->stats_.beyondCountCalls;
    }

    // Tiles, progress, cancellation, display.
    static int16_t TM_CALLBACK AdvanceState() {
        try {
            if (!tSession || !tRun) return kResultBadParameters;
            ++tSession->stats_.advanceStateCalls;
            return tRun->DeliverTiles();
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static void TM_CALLBACK Progress(int32_t done, int32_t total) {
        try {
            HostSession* s = S();
            if (!s) return;
            ++s->stats_.progressCalls;
            s->stats_.lastProgressDone = done;
            s->stats_.lastProgressTotal = total;
            if (s->progressHook_) s->progressHook_(done, total);
        } catch (...) {
        }
    }
    static HostBoolean TM_CALLBACK Abort() {
        try {
            HostSession* s = S();
            if (!s) return 0;
            ++s->stats_.abortCalls;
            bool cancel = s->abortFlag_ && s->abortFlag_->load();
            if (!cancel && s->abortHook_) cancel = s->abortHook_();
            return cancel ? 1 : 0;
        } catch (...) {
            return 0;
        }
    }
    static int16_t TM_CALLBACK DisplayPixels(const PSPixelMap* source, const Rect32* srcRect, int32_t dstRow,
                                             int32_t dstCol, void* platformContext) {
        try {
            HostSession* s = S();
            if (!s) return kResultBadParameters;
            ++s->stats_.displayPixelsCalls;
            if (!source || !srcRect || !source->baseAddr) {
                Invalid();
                return kResultBadParameters;
            }
            if (!s->displayHook_) return kResultOk;  // nothing to draw on natively
            return s->displayHook_(*source, *srcRect, dstRow, dstCol, platformContext);
        } catch (...) {
            return kResultBadParameters;
        }
    }

    // Handles.
    static HostHandle TM_CALLBACK NewHandle(int32_t size) {
        try {
            HostSession* s = S();
            return s ? static_cast<HostHandle>(s->memory_.NewHandle(size)) : nullptr;
        } catch (...) {
            return nullptr;
        }
    }
    static void TM_CALLBACK DisposeHandle(HostHandle h) {
        try {
            HostSession* s = S();
            if (!s || !h) return;
            if (tRun) {
                if (h == tRun->handedIn_) tRun->handedIn_ = nullptr;
                if (h == tRun->written_) tRun->written_ = nullptr;
            }
            s->memory_.DisposeHandle(h);
        } catch (...) {
        }
    }
    static int32_t TM_CALLBACK GetHandleSize(HostHandle h) {
        HostSession* s = S();
        if (!s) return 0;
        const int64_t size = s->memory_.HandleSize(h);
        if (size < 0) {
            s->memory_.CountInvalidCall();
            return 0;
        }
        return ClampToInt32(size);
    }
    static void* TM_CALLBACK LockHandle(HostHandle h, HostBoolean) {
        HostSession* s = S();
        return s && h ? s->memory_.LockHandle(h) : nullptr;
    }
    static void TM_CALLBACK UnlockHandle(HostHandle h) {
        if (HostSession* s = S(); s && h) s->memory_.UnlockHandle(h);
    }
    // Handles keep their size: a request for another size fails as a host without memory would.
    static int16_t TM_CALLBACK SetHandleSize(HostHandle h, int32_t newSize) {
        HostSession* s = S();
        if (!s) return kResultNilHandle;
        const int64_t size = s->memory_.HandleSize(h);
        if (size < 0) {
            s->memory_.CountInvalidCall();
            return kResultNilHandle;
        }
        return size == newSize ? int16_t{kResultOk} : int16_t{kResultOutOfMemory};
    }
    static void TM_CALLBACK RecoverSpace(int32_t) {}
    // The host hands out no handles of the platform's own kind.
    static void TM_CALLBACK DisposeRegularHandle(HostHandle) { Invalid(); }

    // Buffers. A failed allocation leaves a null id; the module finds out when locking gives null, so a null
    // id is not counted as an invalid call.
    static int16_t TM_CALLBACK AllocateBuffer(int32_t size, HostBufferId* id) {
        try {
            HostSession* s = S();
            if (!id) {
                Invalid();
                return kResultBadParameters;
            }
            *id = nullptr;
            if (!s) return kResultBadParameters;
            if (size < 0) {
                s->memory_.CountInvalidCall();
                return kResultBadParameters;
            }
            *id = static_cast<HostBufferId>(s->memory_.AllocateBuffer(size));
            return *id ? kResultOk : kResultOutOfMemory;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static void* TM_CALLBACK LockBuffer(HostBufferId id, HostBoolean) {
        HostSession* s = S();
        return s && id ? s->memory_.LockBuffer(id) : nullptr;
    }
    static void TM_CALLBACK UnlockBuffer(HostBufferId id) {
        if (HostSession* s = S(); s && id) s->memory_.UnlockBuffer(id);
    }
    static void TM_CALLBACK FreeBuffer(HostBufferId id) {
        try {
            if (HostSession* s = S(); s && id) s->memory_.FreeBuffer(id);
        } catch (...) {
        }
    }
    static int32_t TM_CALLBACK BufferSpace() {
        HostSession* s = S();
        return s ? ClampToInt32(s->memory_.AvailableBytes(kDefaultSpace)) : 0;
    }

    // Read descriptor procs.
    static ReadDescriptorToken TM_CALLBACK OpenRead(HostHandle h, DescriptorKey* keys) {
        try {
            HostSession* s = S();
            if (!s || !h) return nullptr;
            const unsigned char* bytes = s->memory_.HandleData(h);
            if (!bytes) {
                Invalid();
                return nullptr;
            }
            std::optional<Descriptor> d = Unflatten(bytes, static_cast<size_t>(s->memory_.HandleSize(h)));
            if (!d) {
                Invalid();
                return nullptr;
            }
            auto token = std::make_unique<HostSession::ReadToken>();
            token->descriptor = std::move(*d);
            for (size_t i = 0; keys && i < kMaxKeyList && keys[i] != 0; ++i)
                token->expected.push_back(keys[i]);
            token->list = keys;
            const void* key = token.get();
            s->readTokens_.emplace(key, std::move(token));
            ++s->stats_.readTokensOpen;
            return reinterpret_cast<ReadDescriptorToken>(const_cast<void*>(key));
        } catch (...) {
            return nullptr;
        }
    }
    static HostSession::ReadToken* FindRead(ReadDescriptorToken t) {
        HostSession* s = S();
        if (!s) return nullptr;
        auto it = s->readTokens_.find(t);
        if (it == s->readTokens_.end()) {
            Invalid();
            return nullptr;
        }
        return it->second.get();
    }
    static HostBoolean TM_CALLBACK GetKey(ReadDescriptorToken t, DescriptorKey* key, DescriptorType* type,
                                          int32_t* flags) {
        HostSession::ReadToken* token = FindRead(t);
        if (!token) return 0;
        const auto& entries = token->descriptor.entries();
        if (token->next >= entries.size()) {
            token->current = nullptr;
            return 0;
        }
        token->current = &entries[token->next++];
        // As hosts do: each expected key that is delivered becomes the null type in the module's list.
        for (size_t i = 0; i < token->expected.size(); ++i)
            if (token->list[i] == token->current->key) token->list[i] = TM_TYPE_NULL;
        if (key) *key = token->current->key;
        if (type) *type = TypeOf(token->current->value);
        if (flags) *flags = 0;
        return 1;
    }
    template <class T>
    static int16_t GetValue(ReadDescriptorToken t, T* value) {
        HostSession::ReadToken* token = FindRead(t);
        if (!token) return kResultBadParameters;
        int16_t err = kResultOk;
        if (!value) {
            Invalid();
            err = kResultBadParameters;
        } else if (!token->current) {
            err = kResultMissingParameter;  // no key delivered (yet, or any more)
        } else if (const T* v = std::get_if<T>(&token->current->value)) {
            *value = *v;
        } else {
            err = kResultBadParameters;  // the value has the other type
        }
        if (err && !token->firstError) token->firstError = err;
        return err;
    }
    static int16_t TM_CALLBACK GetInteger(ReadDescriptorToken t, int32_t* value) {
        return GetValue(t, value);
    }
    static int16_t TM_CALLBACK GetFloat(ReadDescriptorToken t, double* value) { return GetValue(t, value); }
    static int16_t TM_CALLBACK CloseRead(ReadDescriptorToken t) {
        HostSession* s = S();
        HostSession::ReadToken* token = FindRead(t);
        if (!s || !token) return kResultBadParameters;
        int16_t err = token->firstError;
        if (!err) {
            for (DescriptorKey k : token->expected)
                if (!token->descriptor.Has(k)) err = kResultMissingParameter;
        }
        s->readTokens_.erase(t);
        --s->stats_.readTokensOpen;
        return err;
    }

    // Write descriptor procs.
    static WriteDescriptorToken TM_CALLBACK OpenWrite() {
        try {
            HostSession* s = S();
            if (!s) return nullptr;
            auto token = std::make_unique<HostSession::WriteToken>();
            const void* key = token.get();
            s->writeTokens_.emplace(key, std::move(token));
            ++s->stats_.writeTokensOpen;
            return reinterpret_cast<WriteDescriptorToken>(const_cast<void*>(key));
        } catch (...) {
            return nullptr;
        }
    }
    static HostSession::WriteToken* FindWrite(WriteDescriptorToken t) {
        HostSession* s = S();
        if (!s) return nullptr;
        auto it = s->writeTokens_.find(t);
        if (it == s->writeTokens_.end()) {
            Invalid();
            return nullptr;
        }
        return it->second.get();
    }
    static int16_t TM_CALLBACK PutInteger(WriteDescriptorToken t, DescriptorKey key, int32_t value) {
        try {
            HostSession::WriteToken* token = FindWrite(t);
            if (!token) return kResultBadParameters;
            token->descriptor.PutInteger(key, value);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static int16_t TM_CALLBACK PutFloat(WriteDescriptorToken t, DescriptorKey key, const double* value) {
        try {
            HostSession::WriteToken* token = FindWrite(t);
            if (!token) return kResultBadParameters;
            if (!value) {
                Invalid();
                return kResultBadParameters;
            }
            token->descriptor.PutFloat(key, *value);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static int16_t TM_CALLBACK CloseWrite(WriteDescriptorToken t, HostHandle* out) {
        try {
            HostSession* s = S();
            HostSession::WriteToken* token = FindWrite(t);
            if (out) *out = nullptr;
            if (!s || !token) return kResultBadParameters;
            const std::vector<unsigned char> bytes = Flatten(token->descriptor);
            s->writeTokens_.erase(t);
            --s->stats_.writeTokensOpen;
            if (!out) {
                Invalid();
                return kResultBadParameters;
            }
            // The module asked for this memory, so the limit and an injected failure apply to it.
            void* h = s->memory_.NewHandle(static_cast<int64_t>(bytes.size()));
            if (!h) return kResultOutOfMemory;
            std::memcpy(s->memory_.HandleData(h), bytes.data(), bytes.size());
            *out = static_cast<HostHandle>(h);
            if (tRun) tRun->written_ = *out;
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }

    // The basic suite and the suites it serves.
    static const DescriptorRegistrySuite kRegistrySuite;
    static const ActionDescriptorSuite kActionSuite;
    static ActionDescriptorSuite MakeActionSuite();

    static int32_t TM_CALLBACK IsEqual(const char* a, const char* b) {
        return a && b && std::strcmp(a, b) == 0 ? 1 : 0;
    }
    static SuiteError TM_CALLBACK AllocateBlock(size_t size, void** block) {
        if (!block) {
            Invalid();
            return kResultBadParameters;
        }
        *block = std::malloc(size > 0 ? size : 1);
        return *block ? kResultOk : kResultOutOfMemory;
    }
    static SuiteError TM_CALLBACK FreeBlock(void* block) {
        std::free(block);
        return kResultOk;
    }
    static SuiteError TM_CALLBACK ReallocateBlock(void* block, size_t size, void** newBlock) {
        if (!newBlock) {
            Invalid();
            return kResultBadParameters;
        }
        *newBlock = std::realloc(block, size > 0 ? size : 1);
        return *newBlock ? kResultOk : kResultOutOfMemory;
    }
    static SuiteError TM_CALLBACK Undefined() { return kResultBadParameters; }

    static SuiteError TM_CALLBACK AcquireSuite(const char* name, int32_t version, const void** suite) {
        try {
            HostSession* s = S();
            if (suite) *suite = nullptr;
            if (!s || !name || !suite) {
                Invalid();
                return kResultBadParameters;
            }
            const void* table = nullptr;
            if (std::strcmp(name, TM_DESCRIPTOR_REGISTRY_SUITE) == 0 &&
                version == TM_DESCRIPTOR_REGISTRY_SUITE_VERSION)
                table = &kRegistrySuite;
            else if (std::strcmp(name, TM_ACTION_DESCRIPTOR_SUITE) == 0 &&
                     version == TM_ACTION_DESCRIPTOR_SUITE_VERSION)
                table = &kActionSuite;
            if (!table) return kResultSuitesUnavailable;
            *suite = table;
            ++s->suitesHeld_[std::string(name) + "/" + std::to_string(version)];
            ++s->stats_.suitesHeld;
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static SuiteError TM_CALLBACK ReleaseSuite(const char* name, int32_t version) {
        try {
            HostSession* s = S();
            if (!s || !name) {
                Invalid();
                return kResultBadParameters;
            }
            auto it = s->suitesHeld_.find(std::string(name) + "/" + std::to_string(version));
            if (it == s->suitesHeld_.end() || it->second == 0) {
                Invalid();
                return kResultBadParameters;
            }
            --it->second;
            --s->stats_.suitesHeld;
            return kResultOk;
        } catch (...) {
            return kResultBadParameters;
        }
    }

    static Descriptor* FindAction(ActionDescriptor d) {
        HostSession* s = S();
        if (!s) return nullptr;
        auto it = s->actionDescriptors_.find(d);
        if (it == s->actionDescriptors_.end()) {
            Invalid();
            return nullptr;
        }
        return it->second.get();
    }
    static ActionDescriptor NewAction(HostSession* s, Descriptor value) {
        auto d = std::make_unique<Descriptor>(std::move(value));
        const void* key = d.get();
        s->actionDescriptors_.emplace(key, std::move(d));
        ++s->stats_.actionDescriptorsLive;
        return reinterpret_cast<ActionDescriptor>(const_cast<void*>(key));
    }

    static SuiteError TM_CALLBACK RegistryRegister(const char* key, ActionDescriptor d,
                                                   HostBoolean persistent) {
        try {
            HostSession* s = S();
            Descriptor* desc = FindAction(d);
            if (!s || !desc || !key) {
                if (!key) Invalid();
                return kResultBadParameters;
            }
            // A state file that cannot be written is the host's problem (a warning), not the module's.
            s->registry_.Register(key, *desc, persistent != 0);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static SuiteError TM_CALLBACK RegistryErase(const char* key) {
        try {
            HostSession* s = S();
            if (!s || !key) {
                Invalid();
                return kResultBadParameters;
            }
            s->registry_.Erase(key);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static SuiteError TM_CALLBACK RegistryGet(const char* key, ActionDescriptor* out) {
        try {
            HostSession* s = S();
            if (out) *out = nullptr;
            if (!s || !key || !out) {
                Invalid();
                return kResultBadParameters;
            }
            const DescriptorRegistry::Entry* e = s->registry_.Get(key);
            if (e) *out = NewAction(s, e->descriptor);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }

    static SuiteError TM_CALLBACK ActionMake(ActionDescriptor* out) {
        try {
            HostSession* s = S();
            if (out) *out = nullptr;
            if (!s || !out) {
                Invalid();
                return kResultBadParameters;
            }
            *out = NewAction(s, Descriptor{});
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static SuiteError TM_CALLBACK ActionFree(ActionDescriptor d) {
        HostSession* s = S();
        if (!s || !FindAction(d)) return kResultBadParameters;
        s->actionDescriptors_.erase(d);
        --s->stats_.actionDescriptorsLive;
        return kResultOk;
    }
    static SuiteError TM_CALLBACK ActionHasKey(ActionDescriptor d, DescriptorKey key, HostBoolean* has) {
        Descriptor* desc = FindAction(d);
        if (!desc) return kResultBadParameters;
        if (!has) {
            Invalid();
            return kResultBadParameters;
        }
        *has = desc->Has(key) ? 1 : 0;
        return kResultOk;
    }
    static SuiteError TM_CALLBACK ActionPutInteger(ActionDescriptor d, DescriptorKey key, int32_t value) {
        try {
            Descriptor* desc = FindAction(d);
            if (!desc) return kResultBadParameters;
            desc->PutInteger(key, value);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    static SuiteError TM_CALLBACK ActionPutFloat(ActionDescriptor d, DescriptorKey key, double value) {
        try {
            Descriptor* desc = FindAction(d);
            if (!desc) return kResultBadParameters;
            desc->PutFloat(key, value);
            return kResultOk;
        } catch (...) {
            return kResultOutOfMemory;
        }
    }
    template <class T>
    static SuiteError ActionGet(ActionDescriptor d, DescriptorKey key, T* value) {
        Descriptor* desc = FindAction(d);
        if (!desc) return kResultBadParameters;
        if (!value) {
            Invalid();
            return kResultBadParameters;
        }
        const Descriptor::Entry* e = desc->Find(key);
        if (!e) return kResultMissingParameter;
        const T* v = std::get_if<T>(&e->value);
        if (!v) return kResultBadParameters;
        *value = *v;
        return kResultOk;
    }
    static SuiteError TM_CALLBACK ActionGetInteger(ActionDescriptor d, DescriptorKey key, int32_t* value) {
        return ActionGet(d, key, value);
    }
    static SuiteError TM_CALLBACK ActionGetFloat(ActionDescriptor d, DescriptorKey key, double* value) {
        return ActionGet(d, key, value);
    }
};

const DescriptorRegistrySuite Services::kRegistrySuite = {&Services::RegistryRegister,
                                                          &Services::RegistryErase, &Services::RegistryGet};
// The functions the module needs, each in its slot; the host offers no others (their slots stay null).
ActionDescriptorSuite Services::MakeActionSuite() {
    ActionDescriptorSuite suite{};
    suite.Make = &Services::ActionMake;
    suite.Free = &Services::ActionFree;
    suite.HasKey = &Services::ActionHasKey;
    suite.PutInteger = &Services::ActionPutInteger;
    suite.PutFloat = &Services::ActionPutFloat;
    suite.GetInteger = &Services::ActionGetInteger;
    suite.GetFloat = &Services::ActionGetFloat;
    return suite;
}
const ActionDescriptorSuite Services::kActionSuite = Services::MakeActionSuite();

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
            if (code > 0) return "the module has shown its message";
            return "error " + std::to_string(code);
    }
}

namespace {

// What a table entry beyond the host's count is called through: it only counts the call.
template <typename Proc>
struct BeyondCountTrap;
template <typename R, typename... Args>
struct BeyondCountTrap<R (*)(Args...)> {
    static R TM_CALLBACK Call(Args...) {
        Services::BeyondCount();
        return R();
    }
};

// Puts the trap into the entries of slots (counted from 1, in the table's order) beyond count.
template <typename Table, typename... Procs>
void TrapBeyondCount(Table& table, int16_t count, Procs Table::*... entries) {
    int slot = 0;
    ((++slot > count ? void(table.*entries = &BeyondCountTrap<Procs>::Call) : void()), ...);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// FilterRun: the record of one run and its tiles.

FilterRun::FilterRun(HostSession& session, Document& document, const RunOptions& options)
    : session_(session), document_(document), options_(options) {
    // Versions and counts as hosts of this interface report them; a count covers the procedures filled.
    handleProcs_ = {1,
                    8,
                    &Services::NewHandle,
                    &Services::DisposeHandle,
                    &Services::GetHandleSize,
                    &Services::SetHandleSize,
                    &Services::LockHandle,
                    &Services::UnlockHandle,
                    &Services::RecoverSpace,
                    &Services::DisposeRegularHandle};
    bufferProcs_ = {2,
                    5,
                    &Services::AllocateBuffer,
                    &Services::LockBuffer,
                    &Services::UnlockBuffer,
                    &Services::FreeBuffer,
                    &Services::BufferSpace,
                    nullptr,
                    nullptr,
                    nullptr};
    basicSuite_ = {&Services::AcquireSuite,  &Services::ReleaseSuite, &Services::IsEqual,
                   &Services::AllocateBlock, &Services::FreeBlock,    &Services::ReallocateBlock,
                   &Services::Undefined};
    readProcs_ = {};
    readProcs_.readDescriptorProcsVersion = 0;
    readProcs_.numReadDescriptorProcs = 5;
    readProcs_.openReadDescriptorProc = &Services::OpenRead;
    readProcs_.closeReadDescriptorProc = &Services::CloseRead;
    readProcs_.getKeyProc = &Services::GetKey;
    readProcs_.getIntegerProc = &Services::GetInteger;
    readProcs_.getFloatProc = &Services::GetFloat;
    writeProcs_ = {};
    writeProcs_.writeDescriptorProcsVersion = 0;
    writeProcs_.numWriteDescriptorProcs = 4;
    writeProcs_.openWriteDescriptorProc = &Services::OpenWrite;
    writeProcs_.closeWriteDescriptorProc = &Services::CloseWrite;
    writeProcs_.putIntegerProc = &Services::PutInteger;
    writeProcs_.putFloatProc = &Services::PutFloat;
    descriptorParameters_ = {0, options.playInfo, kRecordDontDisplay, nullptr, &writeProcs_, &readProcs_};
    handleProcs_.numHandleProcs = std::min(options.handleProcCount, handleProcs_.numHandleProcs);
    TrapBeyondCount(handleProcs_, handleProcs_.numHandleProcs, &HandleProcs::newProc,
                    &HandleProcs::disposeProc, &HandleProcs::getSizeProc, &HandleProcs::setSizeProc,
                    &HandleProcs::lockProc, &HandleProcs::unlockProc, &HandleProcs::recoverSpaceProc,
                    &HandleProcs::disposeRegularHandleProc);
    bufferProcs_.numBufferProcs = std::min(options.bufferProcCount, bufferProcs_.numBufferProcs);
    TrapBeyondCount(bufferProcs_, bufferProcs_.numBufferProcs, &BufferProcs::allocateProc,
                    &BufferProcs::lockProc, &BufferProcs::unlockProc, &BufferProcs::freeProc,
                    &BufferProcs::spaceProc);
    readProcs_.numReadDescriptorProcs = std::min(options.readProcCount, readProcs_.numReadDescriptorProcs);
    TrapBeyondCount(readProcs_, readProcs_.numReadDescriptorProcs,
                    &ReadDescriptorProcs::openReadDescriptorProc,
                    &ReadDescriptorProcs::closeReadDescriptorProc, &ReadDescriptorProcs::getKeyProc,
                    &ReadDescriptorProcs::getIntegerProc, &ReadDescriptorProcs::getFloatProc);
    writeProcs_.numWriteDescriptorProcs =
        std::min(options.writeProcCount, writeProcs_.numWriteDescriptorProcs);
    TrapBeyondCount(writeProcs_, writeProcs_.numWriteDescriptorProcs,
                    &WriteDescriptorProcs::openWriteDescriptorProc,
                    &WriteDescriptorProcs::closeWriteDescriptorProc, &WriteDescriptorProcs::putIntegerProc,
                    &WriteDescriptorProcs::putFloatProc);
    platformData_.parentWindow = options.parentWindow;

    const Rect32 filter = options.filterRect.value_or(Rect32{0, 0, document.height(), document.width()});
    bigDocument_.PluginUsing32BitCoordinates = 0;
    bigDocument_.filterRect32 = filter;
    bigDocument_.imageSize32 = {document.height(), document.width()};
    bigDocument_.wholeSize32 = bigDocument_.imageSize32;

    FilterRecord& r = record_;
    r.abortProc = &Services::Abort;
    r.progressProc = &Services::Progress;
    r.advanceState = &Services::AdvanceState;
    r.handleProcs = &handleProcs_;
    r.bufferProcs = &bufferProcs_;
    r.displayPixels = options.displayPixels ? &Services::DisplayPixels : nullptr;
    r.sSPBasic = options.basicSuite ? &basicSuite_ : nullptr;
    r.descriptorParameters = options.scripting ? &descriptorParameters_ : nullptr;
    r.bigDocumentData = options.bigDocument ? &bigDocument_ : nullptr;
    r.platformData = &platformData_;
    r.errorString = options.errorString ? errorString_ : nullptr;
    r.parameters = session.parametersHandle_;
    r.imageMode = ClampToInt16(document.imageMode());
    r.depth = document.depth();
    r.planes = ClampToInt16(document.planes());
    r.imageSize = {ClampToInt16(document.height()), ClampToInt16(document.width())};
    r.wholeSize = r.imageSize;
    r.filterRect = ToRect16(filter);
    r.maxSpace =
        options.maxSpace ? *options.maxSpace : ClampToInt32(session.memory_.AvailableBytes(kDefaultSpace));
    r.inHiPlane = r.outHiPlane = -1;
    r.inputRate = r.maskRate = TM_FIXED_ONE;
    r.inputPadding = r.maskPadding = 255;
}

FilterRun::~FilterRun() {
    HostMemory& m = session_.memory_;
    HostHandle& current = descriptorParameters_.descriptor;
    if (current && m.IsHandle(current) && (current == written_ || current == handedIn_))
        m.DisposeHandle(current);
    if (handedIn_ && handedIn_ != current && m.IsHandle(handedIn_)) m.DisposeHandle(handedIn_);
    current = nullptr;
}

std::string FilterRun::ErrorString() const {
    if (!record_.errorString) return {};
    return std::string(reinterpret_cast<const char*>(errorString_ + 1), errorString_[0]);
}

bool FilterRun::Uses32BitRects() const {
    return record_.bigDocumentData && record_.bigDocumentData->PluginUsing32BitCoordinates;
}
Rect32 FilterRun::InRect() const {
    return Uses32BitRects() ? record_.bigDocumentData->inRect32 : ToRect32(record_.inRect);
}
Rect32 FilterRun::OutRect() const {
    return Uses32BitRects() ? record_.bigDocumentData->outRect32 : ToRect32(record_.outRect);
}
Rect32 FilterRun::MaskRect() const {
    return Uses32BitRects() ? record_.bigDocumentData->maskRect32 : ToRect32(record_.maskRect);
}

bool FilterRun::RectanglesEmpty() const {
    return IsEmpty(InRect()) && IsEmpty(OutRect()) && IsEmpty(MaskRect());
}

int16_t FilterRun::CopyTile(const Rect32& rect, int16_t lo, int16_t hi, TileBytes& tile, void** data,
                            int32_t* rowBytes, int32_t* columnBytes, int32_t* planeBytes,
                            bool shareDocument) {
    *data = nullptr;
    *rowBytes = *columnBytes = *planeBytes = 0;
    if (IsEmpty(rect)) return kResultOk;
    const Document& doc = document_;
    if (rect.left < 0 || rect.top < 0 || rect.right > doc.width() || rect.bottom > doc.height() || lo < 0 ||
        hi < lo || hi >= doc.planes())
        return kResultBadParameters;
    const size_t bps = doc.bytesPerSample();
    const size_t w = static_cast<size_t>(rect.right - rect.left);
    const size_t h = static_cast<size_t>(rect.bottom - rect.top);
    const size_t np = static_cast<size_t>(hi - lo + 1);
    const uint64_t row = static_cast<uint64_t>(w) * np * bps;
    const uint64_t stride = row + static_cast<uint64_t>(std::max(options_.rowPadding, 0));
    if (stride > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        stride * h > static_cast<uint64_t>(SIZE_MAX / 2))
        return kResultOutOfMemory;
    const size_t pixelBytes = static_cast<size_t>(doc.planes()) * bps;
    const size_t sampleBytes = np * bps;
    // Whole rows of every plane are already laid out as the tile would be: the input tile is the document
    // itself, which saves a copy of the picture. The document is not changed before the call returns.
    if (shareDocument && stride == row && sampleBytes == pixelBytes && rect.left == 0 &&
        rect.right == doc.width() && static_cast<uint64_t>(doc.rowBytes()) == row) {
        TileBytes().swap(tile);
        *data = document_.data() + static_cast<size_t>(rect.top) * doc.rowBytes();
        *rowBytes = static_cast<int32_t>(row);
        *columnBytes = static_cast<int32_t>(sampleBytes);
        *planeBytes = static_cast<int32_t>(bps);
        return kResultOk;
    }
    try {
        tile.resize(static_cast<size_t>(stride * h));
        tile.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return kResultOutOfMemory;
    }
    ForRowsOnThreads(h, static_cast<size_t>(stride), [&](size_t first, size_t end) {
        for (size_t y = first; y < end; ++y) {
            const unsigned char* src = doc.data() + (static_cast<size_t>(rect.top) + y) * doc.rowBytes() +
                                       static_cast<size_t>(rect.left) * pixelBytes +
                                       static_cast<size_t>(lo) * bps;
            unsigned char* dst = tile.data() + y * static_cast<size_t>(stride);
            if (sampleBytes == pixelBytes) {
                std::memcpy(dst, src, static_cast<size_t>(row));
            } else {
                for (size_t x = 0; x < w; ++x)
                    std::memcpy(dst + x * sampleBytes, src + x * pixelBytes, sampleBytes);
            }
            std::memset(dst + row, kPaddingMarker, static_cast<size_t>(stride - row));
        }
    });
    *data = tile.data();
    *rowBytes = static_cast<int32_t>(stride);
    *columnBytes = static_cast<int32_t>(sampleBytes);
    *planeBytes = static_cast<int32_t>(bps);
    return kResultOk;
}

void FilterRun::WriteBack() {
    if (!writeBackPending_) return;
    writeBackPending_ = false;
    const Rect32& rect = pendingRect_;
    Document& doc = document_;
    const size_t bps = doc.bytesPerSample();
    const size_t w = static_cast<size_t>(rect.right - rect.left);
    const size_t h = static_cast<size_t>(rect.bottom - rect.top);
    const size_t sampleBytes = static_cast<size_t>(pendingHi_ - pendingLo_ + 1) * bps;
    const size_t pixelBytes = static_cast<size_t>(doc.planes()) * bps;
    const size_t row = w * sampleBytes;
    const size_t stride = row + static_cast<size_t>(std::max(options_.rowPadding, 0));
    std::atomic<int64_t> changed{0};
    ForRowsOnThreads(h, stride, [&](size_t first, size_t end) {
        int64_t count = 0;
        for (size_t y = first; y < end; ++y) {
            unsigned char* dst = doc.data() + (static_cast<size_t>(rect.top) + y) * doc.rowBytes() +
                                 static_cast<size_t>(rect.left) * pixelBytes +
                                 static_cast<size_t>(pendingLo_) * bps;
            const unsigned char* src = outTile_.data() + y * stride;
            for (size_t i = row; i < stride; ++i)
                if (src[i] != kPaddingMarker) ++count;
            if (sampleBytes == pixelBytes) {
                std::memcpy(dst, src, row);
            } else {
                for (size_t x = 0; x < w; ++x)
                    std::memcpy(dst + x * pixelBytes, src + x * sampleBytes, sampleBytes);
            }
        }
        changed += count;
    });
    session_.stats_.paddingBytesChanged += changed.load();
}

int16_t FilterRun::DeliverTiles() {
    WriteBack();
    FilterRecord& r = record_;
    r.inData = r.outData = r.maskData = nullptr;
    r.inRowBytes = r.outRowBytes = r.maskRowBytes = 0;
    r.haveMask = 0;
    const Rect32 in = InRect();
    const Rect32 out = OutRect();
    if (!IsEmpty(in) && r.inputRate != TM_FIXED_ONE) return kResultBadParameters;  // only full resolution
    // Through locals: members of the packed record may sit below their natural alignment.
    void* data[2] = {};
    int32_t rowBytes[2] = {}, columnBytes[2] = {}, planeBytes[2] = {};
    int16_t err = CopyTile(in, r.inLoPlane, r.inHiPlane, inTile_, &data[0], &rowBytes[0], &columnBytes[0],
                           &planeBytes[0], true);
    if (err == kResultOk)
        err = CopyTile(out, r.outLoPlane, r.outHiPlane, outTile_, &data[1], &rowBytes[1], &columnBytes[1],
                       &planeBytes[1], false);
    r.inData = data[0];
    r.inRowBytes = rowBytes[0];
    r.inColumnBytes = columnBytes[0];
    r.inPlaneBytes = planeBytes[0];
    r.outData = data[1];
    r.outRowBytes = rowBytes[1];
    r.outColumnBytes = columnBytes[1];
    r.outPlaneBytes = planeBytes[1];
    if (err != kResultOk) {
        r.inData = r.outData = nullptr;
        r.inRowBytes = r.outRowBytes = 0;
        return err;
    }
    // An empty request gives its memory back.
    if (!r.inData) TileBytes().swap(inTile_);
    if (r.outData) {
        writeBackPending_ = true;
        pendingRect_ = out;
        pendingLo_ = r.outLoPlane;
        pendingHi_ = r.outHiPlane;
    } else {
        TileBytes().swap(outTile_);
    }
    session_.stats_.peakTileBytes = std::max<int64_t>(session_.stats_.peakTileBytes,
                                                      static_cast<int64_t>(inTile_.size() + outTile_.size()));
    return kResultOk;
}

int16_t FilterRun::Call(int16_t selector) {
    int16_t result = kResultOk;
    {
        ActiveScope scope(&session_, this);
        session_.entry_(selector, &record_, &session_.dataSlot_, &result);
        WriteBack();
    }
    session_.parametersHandle_ = record_.parameters;
    record_.inData = record_.outData = record_.maskData = nullptr;
    return result;
}

void FilterRun::HandInDescriptor(const Descriptor& descriptor) {
    HostMemory& m = session_.memory_;
    HostHandle& slot = descriptorParameters_.descriptor;
    if (slot && (slot == handedIn_ || slot == written_) && m.IsHandle(slot)) m.DisposeHandle(slot);
    slot = nullptr;
    const std::vector<unsigned char> bytes = Flatten(descriptor);
    void* h = m.NewHandle(static_cast<int64_t>(bytes.size()), /*hostInternal=*/true);
    if (!h) throw std::bad_alloc();
    std::memcpy(m.HandleData(h), bytes.data(), bytes.size());
    slot = handedIn_ = static_cast<HostHandle>(h);
}

std::optional<Descriptor> FilterRun::TakeRecordedDescriptor() {
    HostMemory& m = session_.memory_;
    HostHandle& slot = descriptorParameters_.descriptor;
    if (!slot || slot != written_ || !m.IsHandle(slot)) return std::nullopt;
    std::optional<Descriptor> d = Unflatten(m.HandleData(slot), static_cast<size_t>(m.HandleSize(slot)));
    m.DisposeHandle(slot);
    slot = written_ = nullptr;
    return d;
}

// ---------------------------------------------------------------------------------------------------------
// HostSession.

std::unique_ptr<HostSession> HostSession::Load(const std::filesystem::path& moduleFile, std::string* error) {
    std::unique_ptr<ModuleLibrary> lib = ModuleLibrary::Load(moduleFile, error);
    if (!lib) return nullptr;
    return std::make_unique<HostSession>(std::move(lib));
}

HostSession::HostSession(std::unique_ptr<ModuleLibrary> module)
    : module_(std::move(module)), entry_(module_ ? module_->entry() : nullptr) {}

HostSession::HostSession(PluginEntryProc entry) : entry_(entry) {}

HostSession::~HostSession() {
    ResetModuleState();
}

void HostSession::ResetModuleState() {
    if (parametersHandle_ && memory_.IsHandle(parametersHandle_)) memory_.DisposeHandle(parametersHandle_);
    parametersHandle_ = nullptr;
    void* data = reinterpret_cast<void*>(dataSlot_);
    if (data && memory_.IsHandle(data)) memory_.DisposeHandle(data);
    dataSlot_ = 0;
}

std::vector<unsigned char> HostSession::ParametersBytes() const {
    const unsigned char* p = memory_.HandleData(parametersHandle_);
    if (!p) return {};
    return std::vector<unsigned char>(p, p + memory_.HandleSize(parametersHandle_));
}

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
                const std::string text = r == kResultReportString ? run.ErrorString() : std::string();
                out.moduleMessage = text;
                out.message = (text.empty() ? ResultText(r) : text) + " (" + std::to_string(r) + ", in " +
                              PhaseName(phase) + ")";
            }
            return r == kResultOk;
        };
        if (options.callParameters && !call(kSelectorParameters)) return out;
        if (!call(kSelectorPrepare)) return out;
        if (options.scriptDescriptor) run.HandInDescriptor(*options.scriptDescriptor);
        if (!call(kSelectorStart)) return out;
        while (!run.RectanglesEmpty()) {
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

}  // namespace tmhost
