// The basic suite and the suites it serves: the descriptor registry and action descriptors.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "host/core/session_services.h"

namespace host_core {

// A null string equals nothing, not even another null: IsEqual(nullptr, nullptr) gives 0.
int32_t TM_CALLBACK Services::IsEqual(const char* a, const char* b) {
    return a && b && std::strcmp(a, b) == 0 ? 1 : 0;
}

// Takes the block from the C heap, not from the session's memory_, so it works without a session.
// A size of 0 asks for 1 byte, because malloc(0) may return null, which would be reported here as
// out of memory.
SuiteError TM_CALLBACK Services::AllocateBlock(size_t size, void** block) {
    if (!block) {
        Invalid();
        return kResultBadParameters;
    }
    *block = std::malloc(size > 0 ? size : 1);
    return *block ? kResultOk : kResultOutOfMemory;
}

// A null block is fine, since free ignores it. Only blocks from AllocateBlock or ReallocateBlock
// may come here.
SuiteError TM_CALLBACK Services::FreeBlock(void* block) {
    std::free(block);
    return kResultOk;
}

// A null `block` makes this a plain allocation. Size 0 becomes 1, so realloc is never asked for an
// empty block. On failure `*newBlock` is null while the old block stays allocated and still has to
// be freed by the caller.
SuiteError TM_CALLBACK Services::ReallocateBlock(void* block, size_t size, void** newBlock) {
    if (!newBlock) {
        Invalid();
        return kResultBadParameters;
    }
    *newBlock = std::realloc(block, size > 0 ? size : 1);
    return *newBlock ? kResultOk : kResultOutOfMemory;
}

// A fixed refusal that touches no session state and does not count an invalid call.
SuiteError TM_CALLBACK Services::Undefined() {
    return kResultBadParameters;
}

SuiteError TM_CALLBACK Services::AcquireSuite(const char* name, int32_t version, const void** suite) {
    try {
        HostSession* s = S();
        if (suite) *suite = nullptr;
        if (!s || !name || !suite) {
            Invalid();
            return kResultBadParameters;
        }
        // Name and version must both match exactly; a known name with another version is
        // unavailable too. Asking for a suite that is not served is a normal question, so it is
        // not counted as an invalid call.
        const void* table = nullptr;
        if (std::strcmp(name, TM_DESCRIPTOR_REGISTRY_SUITE) == 0 &&
            version == TM_DESCRIPTOR_REGISTRY_SUITE_VERSION)
            table = &kRegistrySuite;
        else if (std::strcmp(name, TM_ACTION_DESCRIPTOR_SUITE) == 0 &&
                 version == TM_ACTION_DESCRIPTOR_SUITE_VERSION)
            table = &kActionSuite;
        if (!table) return kResultSuitesUnavailable;
        *suite = table;
        // Holds are counted per "name/version", so two acquisitions need two releases.
        // ReleaseSuite must build the same string to find the count.
        ++s->suitesHeld_[std::string(name) + "/" + std::to_string(version)];
        ++s->stats_.suitesHeld;
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

SuiteError TM_CALLBACK Services::ReleaseSuite(const char* name, int32_t version) {
    try {
        HostSession* s = S();
        if (!s || !name) {
            Invalid();
            return kResultBadParameters;
        }
        auto it = s->suitesHeld_.find(std::string(name) + "/" + std::to_string(version));
        // An entry stays in the map after its count drops to 0, so the zero test is needed as well
        // as the lookup. Without it, one release too many would push the count and suitesHeld out
        // of step with the suites really held.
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

// Finds a descriptor by its address without dereferencing it, so a freed or unknown one gives null
// and one invalid call. The session's map keeps ownership; the returned pointer is good until
// ActionFree.
Descriptor* Services::FindAction(ActionDescriptor d) {
    HostSession* s = S();
    if (!s) return nullptr;
    auto it = s->actionDescriptors_.find(d);
    if (it == s->actionDescriptors_.end()) {
        Invalid();
        return nullptr;
    }
    return it->second.get();
}

// Moves the value to the heap, gives it to the session's map and uses its address as the module's
// handle. `s` must not be null; the callers check it. The live count rises here and falls in
// ActionFree.
ActionDescriptor Services::NewAction(HostSession* s, Descriptor value) {
    auto d = std::make_unique<Descriptor>(std::move(value));
    const void* key = d.get();
    s->actionDescriptors_.emplace(key, std::move(d));
    ++s->stats_.actionDescriptorsLive;
    return reinterpret_cast<ActionDescriptor>(const_cast<void*>(key));
}

SuiteError TM_CALLBACK Services::RegistryRegister(const char* key, ActionDescriptor d,
                                                  HostBoolean persistent) {
    try {
        HostSession* s = S();
        Descriptor* desc = FindAction(d);
        if (!s || !desc || !key) {
            // FindAction has already counted an unknown `d`, so only a null key is counted here.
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

SuiteError TM_CALLBACK Services::RegistryErase(const char* key) {
    try {
        HostSession* s = S();
        if (!s || !key) {
            Invalid();
            return kResultBadParameters;
        }
        // The result is dropped: the module gets kResultOk whatever Erase returns.
        s->registry_.Erase(key);
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

SuiteError TM_CALLBACK Services::RegistryGet(const char* key, ActionDescriptor* out) {
    try {
        HostSession* s = S();
        if (out) *out = nullptr;
        if (!s || !key || !out) {
            Invalid();
            return kResultBadParameters;
        }
        const DescriptorRegistry::Entry* e = s->registry_.Get(key);
        // An absent key is not an error: the call returns kResultOk and leaves `*out` null, so the
        // module must test the handle. A found entry is copied, so edits to the copy reach the
        // registry only through RegistryRegister, and the module has to free it with ActionFree.
        if (e) *out = NewAction(s, e->descriptor);
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

SuiteError TM_CALLBACK Services::ActionMake(ActionDescriptor* out) {
    try {
        HostSession* s = S();
        // Cleared first, so `*out` is null if the allocation throws.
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

SuiteError TM_CALLBACK Services::ActionFree(ActionDescriptor d) {
    HostSession* s = S();
    // The lookup comes before the erase so that an unknown or already freed handle does not lower
    // the live count.
    if (!s || !FindAction(d)) return kResultBadParameters;
    s->actionDescriptors_.erase(d);
    --s->stats_.actionDescriptorsLive;
    return kResultOk;
}

SuiteError TM_CALLBACK Services::ActionHasKey(ActionDescriptor d, DescriptorKey key, HostBoolean* has) {
    Descriptor* desc = FindAction(d);
    if (!desc) return kResultBadParameters;
    if (!has) {
        Invalid();
        return kResultBadParameters;
    }
    *has = desc->Has(key) ? 1 : 0;
    return kResultOk;
}

SuiteError TM_CALLBACK Services::ActionPutInteger(ActionDescriptor d, DescriptorKey key, int32_t value) {
    try {
        Descriptor* desc = FindAction(d);
        if (!desc) return kResultBadParameters;
        desc->PutInteger(key, value);
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

SuiteError TM_CALLBACK Services::ActionPutFloat(ActionDescriptor d, DescriptorKey key, double value) {
    try {
        Descriptor* desc = FindAction(d);
        if (!desc) return kResultBadParameters;
        desc->PutFloat(key, value);
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

// Shared by the integer and float getters. An absent key gives kResultMissingParameter, a value of
// the other type kResultBadParameters; there is no conversion, and `*value` is written only on
// success. Neither case counts as an invalid call, and unlike GetValue no error is remembered for
// later.
template <class T>
SuiteError Services::ActionGet(ActionDescriptor d, DescriptorKey key, T* value) {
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

SuiteError TM_CALLBACK Services::ActionGetInteger(ActionDescriptor d, DescriptorKey key, int32_t* value) {
    return ActionGet(d, key, value);
}

SuiteError TM_CALLBACK Services::ActionGetFloat(ActionDescriptor d, DescriptorKey key, double* value) {
    return ActionGet(d, key, value);
}

// The slots are filled by position, so the order must follow the declaration of
// DescriptorRegistrySuite. AcquireSuite hands out the address of this static table, which
// therefore stays valid after ReleaseSuite.
const DescriptorRegistrySuite Services::kRegistrySuite = {&Services::RegistryRegister,
                                                          &Services::RegistryErase, &Services::RegistryGet};
// The functions the module needs, each in its slot; the host offers no others (their slots stay null).
ActionDescriptorSuite Services::MakeActionSuite() {
    // The empty braces set the slots to null; without them, those not assigned below would hold
    // garbage.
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
// Built once; AcquireSuite gives out the address of this one table, so every acquisition shares
// it.
const ActionDescriptorSuite Services::kActionSuite = Services::MakeActionSuite();

}  // namespace host_core
