#include "module/scripting.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "module/host_services.h"
#include "params/settings_table.h"

namespace {

using params::kSettings;
using params::SettingInfo;

constexpr size_t kKeyCount = params::kSettingCount;
// The keys expected from the host, in the table's order (also that of writing and of reading the registry).
// The host writes into the list it is given, so each read gets a copy of its own.
constexpr auto kKeyList = [] {
    std::array<DescriptorKey, kKeyCount + 1> keys{};
    for (size_t i = 0; i < kKeyCount; ++i) keys[i] = kSettings[i].key;
    return keys;
}();

// The field a key's integer value lives in; the flag is read and written as 0 or 1.
int32_t IntegerField(CallContext& c, const SettingInfo& k) {
    return params::IntegerToDescriptor(k, params::Stored(*c.parameters, k));
}
void StoreInteger(CallContext& c, const SettingInfo& k, int32_t value) {
    params::Store(*c.parameters, k, params::IntegerFromDescriptor(k, value));
}
// A scripted value outside the dialog's range is used, and recorded again, as the nearest value inside it.
void ClampToRange(CallContext& c, const SettingInfo& k) {
    if (k.member != nullptr) c.parameters->*k.member = std::clamp(c.parameters->*k.member, k.low, k.high);
}

bool Accepted(const SettingInfo& k, double value) {
    const params::DescriptorRange r = params::RememberedRange(k);
    return value >= r.low && value <= r.high;
}

struct Suites {
    const DescriptorRegistrySuite* registry = nullptr;
    const ActionDescriptorSuite* descriptors = nullptr;
};

// Acquires both suites; on failure releases what it got and returns the error.
int32_t AcquireSuites(CallContext& c, Suites& s) {
    if (!c.host.HasBasicSuite()) return kResultSuitesUnavailable;
    const void* suite = nullptr;
    SuiteError error =
        c.host.AcquireSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION, &suite);
    if (error != kResultOk) return error;
    s.registry = static_cast<const DescriptorRegistrySuite*>(suite);
    error = c.host.AcquireSuite(TM_ACTION_DESCRIPTOR_SUITE, TM_ACTION_DESCRIPTOR_SUITE_VERSION, &suite);
    if (error != kResultOk) {
        c.host.ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION);
        s.registry = nullptr;
        return error;
    }
    s.descriptors = static_cast<const ActionDescriptorSuite*>(suite);
    return kResultOk;
}

void ReleaseSuites(CallContext& c) {
    c.host.ReleaseSuite(TM_ACTION_DESCRIPTOR_SUITE, TM_ACTION_DESCRIPTOR_SUITE_VERSION);
    c.host.ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION);
}

}  // namespace

int32_t LoadLastParameters(CallContext& c) {
    if (c.parameters == nullptr) return kResultBadParameters;
    Suites s;
    int32_t error = AcquireSuites(c, s);
    if (error != kResultOk) return error;

    ActionDescriptor descriptor = nullptr;
    error =
        s.registry->Get != nullptr ? s.registry->Get(kLastUsedKey, &descriptor) : kResultSuitesUnavailable;
    if (error == kResultOk && descriptor != nullptr) {
        // Key by key: a key the entry lacks (an older or a newer module wrote it) leaves its value alone and
        // the reading goes on, so that the keys' order is no contract.
        for (const SettingInfo& k : kSettings) {
            if (params::DescriptorIsFloat(k)) {
                double value = 0.0;
                if (s.descriptors->GetFloat(descriptor, k.key, &value) != kResultOk) continue;
                int32_t converted = 0;
                if (Accepted(k, value) && params::FloatFromDescriptor(k, value, converted))
                    c.parameters->*k.member = converted;
            } else {
                int32_t value = 0;
                if (s.descriptors->GetInteger(descriptor, k.key, &value) != kResultOk) continue;
                if (Accepted(k, value)) StoreInteger(c, k, value);
            }
        }
        s.descriptors->Free(descriptor);
    }
    ReleaseSuites(c);
    return error;
}

int32_t StoreLastParameters(CallContext& c) {
    if (c.parameters == nullptr) return kResultBadParameters;
    Suites s;
    int32_t error = AcquireSuites(c, s);
    if (error != kResultOk) return error;

    ActionDescriptor descriptor = nullptr;
    error = s.descriptors->Make(&descriptor);
    if (error == kResultOk && descriptor == nullptr) error = kResultOutOfMemory;
    if (error == kResultOk) {
        for (const SettingInfo& k : kSettings) {
            error = params::DescriptorIsFloat(k)
                        ? s.descriptors->PutFloat(descriptor, k.key,
                                                  params::FloatToDescriptor(k, c.parameters->*k.member))
                        : s.descriptors->PutInteger(descriptor, k.key, IntegerField(c, k));
            if (error != kResultOk) break;
        }
        if (error == kResultOk) error = s.registry->Register(kLastUsedKey, descriptor, 1);
    }
    if (descriptor != nullptr) s.descriptors->Free(descriptor);
    ReleaseSuites(c);
    return error;
}

bool DialogWanted(const CallContext& c) {
    const DescriptorParameters* d = c.host.ScriptingParameters();
    // A host without scripting: the dialog of a run from the menu (the Parameters phase asked for it).
    if (d == nullptr) return c.state != nullptr && c.state->dialogRequested;
    // Don't-display and silent runs never show a window, with or without a descriptor.
    return d->playInfo == kPlayDisplay;
}

int16_t ReadScriptParameters(CallContext& c, bool* showDialog) {
    if (showDialog == nullptr) return kResultMissingParameter;
    *showDialog = DialogWanted(c);
    DescriptorParameters* d = c.host.ScriptingParameters();
    if (d == nullptr || d->descriptor == nullptr || !c.host.CanReadDescriptors() || c.parameters == nullptr)
        return kResultOk;

    auto keys = kKeyList;
    ReadDescriptorToken token = c.host.OpenReadDescriptor(d->descriptor, keys.data());
    if (token != nullptr) {
        int16_t error = kResultOk;
        DescriptorKey key = 0;
        while (error == kResultOk && c.host.GetNextKey(token, key)) {
            const SettingInfo* k = nullptr;
            for (const SettingInfo& candidate : kSettings)
                if (candidate.key == key) k = &candidate;
            if (k == nullptr) {
                error = kResultReadError;
                break;
            }
            if (params::DescriptorIsFloat(*k)) {
                double value = 0.0;
                error = c.host.GetDescriptorFloat(token, value);
                int32_t converted = 0;
                if (error == kResultOk && params::FloatFromDescriptor(*k, value, converted))
                    c.parameters->*k->member = converted;
            } else {
                int32_t value = 0;
                error = c.host.GetDescriptorInteger(token, value);
                if (error == kResultOk) StoreInteger(c, *k, value);
            }
            ClampToRange(c, *k);
        }
        c.host.CloseReadDescriptor(
            token);  // every error of the pass is dropped: the run goes on with what was read
        c.host.DisposeHandle(d->descriptor);
        d->descriptor = nullptr;
    }
    return kResultOk;
}

int16_t WriteScriptParameters(CallContext& c) {
    DescriptorParameters* d = c.host.ScriptingParameters();
    if (d == nullptr || d->writeDescriptorProcs == nullptr || c.parameters == nullptr) return kResultOk;
    WriteDescriptorToken token = c.host.OpenWriteDescriptor();
    if (token == nullptr) return kResultMissingParameter;
    for (const SettingInfo& k : kSettings) {
        if (params::DescriptorIsFloat(k))
            c.host.PutDescriptorFloat(token, k.key, params::FloatToDescriptor(k, c.parameters->*k.member));
        else
            c.host.PutDescriptorInteger(token, k.key, IntegerField(c, k));
    }
    if (d->descriptor != nullptr) c.host.DisposeHandle(d->descriptor);
    d->descriptor = nullptr;
    HostHandle written = nullptr;
    c.host.CloseWriteDescriptor(token, written);
    d->descriptor = written;
    d->recordInfo = kRecordDontDisplay;
    return kResultOk;
}
