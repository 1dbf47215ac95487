// The read and write descriptor procs: the scripting descriptor handed in at Start and the one the module
// records.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "host/core/session_services.h"

namespace host_core {

// Read descriptor procs.
ReadDescriptorToken TM_CALLBACK Services::OpenRead(HostHandle h, DescriptorKey* keys) {
    // A null session or handle gives null and is not counted as an invalid call. A handle without
    // data, or data that Unflatten rejects, is counted.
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
        // Copies the keys up to the terminating 0, or up to kMaxKeyList of them. A list {a, b, 0}
        // gives two expected keys; a null list gives none, and then neither GetKey nor CloseRead
        // has any key to track.
        for (size_t i = 0; keys && i < kMaxKeyList && keys[i] != 0; ++i) token->expected.push_back(keys[i]);
        // Kept as a pointer, not a copy: GetKey writes into this array, so the module must keep it
        // alive for as long as it walks the token.
        token->list = keys;
        // The address is taken before the move empties `token`. The object itself stays where it
        // is on the heap, so its address serves both as the map key and as the module's token.
        const void* key = token.get();
        s->readTokens_.emplace(key, std::move(token));
        ++s->stats_.readTokensOpen;
        return reinterpret_cast<ReadDescriptorToken>(const_cast<void*>(key));
    } catch (...) {
        return nullptr;
    }
}

// Looks the token up by address without dereferencing it, so a closed or made-up token gives null
// and one invalid call instead of a read of freed memory. Without a session it gives null and
// counts nothing.
HostSession::ReadToken* Services::FindRead(ReadDescriptorToken t) {
    HostSession* s = S();
    if (!s) return nullptr;
    auto it = s->readTokens_.find(t);
    if (it == s->readTokens_.end()) {
        Invalid();
        return nullptr;
    }
    return it->second.get();
}

HostBoolean TM_CALLBACK Services::GetKey(ReadDescriptorToken t, DescriptorKey* key, DescriptorType* type,
                                         int32_t* flags) {
    HostSession::ReadToken* token = FindRead(t);
    if (!token) return 0;
    const auto& entries = token->descriptor.entries();
    // The end of the walk clears `current`, so a later GetValue reports a missing parameter
    // instead of repeating the last value. With two entries, three calls return 1, 1, 0.
    if (token->next >= entries.size()) {
        token->current = nullptr;
        return 0;
    }
    // Points into the token's own descriptor, which is not changed after OpenRead, so the pointer
    // holds until CloseRead destroys the token.
    token->current = &entries[token->next++];
    // As hosts do: each expected key that is delivered becomes the null type in the module's list.
    for (size_t i = 0; i < token->expected.size(); ++i)
        if (token->list[i] == token->current->key) token->list[i] = TM_TYPE_NULL;
    // Each output is optional; a null pointer skips that output but the walk still advances.
    if (key) *key = token->current->key;
    if (type) *type = TypeOf(token->current->value);
    if (flags) *flags = 0;
    return 1;
}

// Reads the value of the key that GetKey delivered last, without moving on, so it can be read
// again. The stored type must be exactly T: asking for a double where an int32_t is stored is an
// error, not a conversion, and `*value` stays untouched.
template <class T>
int16_t Services::GetValue(ReadDescriptorToken t, T* value) {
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
    // Only the first failure is remembered, and a later success does not clear it; CloseRead
    // returns it to the module.
    if (err && !token->firstError) token->firstError = err;
    return err;
}

int16_t TM_CALLBACK Services::GetInteger(ReadDescriptorToken t, int32_t* value) {
    return GetValue(t, value);
}

int16_t TM_CALLBACK Services::GetFloat(ReadDescriptorToken t, double* value) {
    return GetValue(t, value);
}

int16_t TM_CALLBACK Services::CloseRead(ReadDescriptorToken t) {
    HostSession* s = S();
    HostSession::ReadToken* token = FindRead(t);
    if (!s || !token) return kResultBadParameters;
    // Copied out first because the erase below destroys the token.
    int16_t err = token->firstError;
    if (!err) {
        // Checks the copy made at open, since GetKey has overwritten delivered keys in the
        // module's own list. The test is whether the descriptor holds the key, not whether it was
        // delivered, so a module that stops walking early gets no error for keys that are present.
        for (DescriptorKey k : token->expected)
            if (!token->descriptor.Has(k)) err = kResultMissingParameter;
    }
    s->readTokens_.erase(t);
    --s->stats_.readTokensOpen;
    return err;
}

// Write descriptor procs.
WriteDescriptorToken TM_CALLBACK Services::OpenWrite() {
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

// The counterpart of FindRead for write tokens: an unknown or already closed token gives null and
// counts one invalid call.
HostSession::WriteToken* Services::FindWrite(WriteDescriptorToken t) {
    HostSession* s = S();
    if (!s) return nullptr;
    auto it = s->writeTokens_.find(t);
    if (it == s->writeTokens_.end()) {
        Invalid();
        return nullptr;
    }
    return it->second.get();
}

int16_t TM_CALLBACK Services::PutInteger(WriteDescriptorToken t, DescriptorKey key, int32_t value) {
    try {
        HostSession::WriteToken* token = FindWrite(t);
        if (!token) return kResultBadParameters;
        token->descriptor.PutInteger(key, value);
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

int16_t TM_CALLBACK Services::PutFloat(WriteDescriptorToken t, DescriptorKey key, const double* value) {
    try {
        HostSession::WriteToken* token = FindWrite(t);
        if (!token) return kResultBadParameters;
        // A null value fails this call only; the token stays open and can take further keys.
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

int16_t TM_CALLBACK Services::CloseWrite(WriteDescriptorToken t, HostHandle* out) {
    try {
        HostSession* s = S();
        HostSession::WriteToken* token = FindWrite(t);
        // Cleared before the checks, so the module sees a null handle after any failure.
        if (out) *out = nullptr;
        if (!s || !token) return kResultBadParameters;
        // Flattened before the erase, which destroys the descriptor. From the erase on the token
        // is closed, even if `out` is null or the allocation below fails, so a second CloseWrite
        // with it is an invalid call.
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
        // The run remembers the handle as the module's recorded descriptor; DisposeHandle clears
        // this again if the module frees the handle.
        if (tRun) tRun->written_ = *out;
        return kResultOk;
    } catch (...) {
        return kResultOutOfMemory;
    }
}

}  // namespace host_core
