/*
 * Carries the settings between the parameter block and two places outside it: the last-used
 * descriptor in the host's registry and the descriptor of the script being played or recorded. All
 * four transfers are driven by the settings table, whose rows give the key, the field and whether
 * the value travels as a float or an integer. The registry pair acquires two suites and releases
 * them before returning, while the script pair uses the procedures in the host's record. Reading
 * works value by value, so an error midway leaves the settings already read in place.
 */
#include "plugin/scripting.h"

#include <cstddef>

#include <array>

#include "params/settings_table.h"
#include "plugin/host_services.h"

namespace {

using params::kSettings;
using params::SettingInfo;

constexpr size_t kKeyCount = params::kSettingCount;
// The keys given to the host, in the table's order (also that of writing and of reading the registry).
constexpr auto kKeyList = [] {
    // One element more than there are settings: the last stays 0 and ends the list.
    std::array<DescriptorKey, kKeyCount + 1> keys{};
    for (size_t i = 0; i < kKeyCount; ++i) keys[i] = kSettings[i].key;
    return keys;
}();

// The field a key's integer value lives in; the flag is read and written as 0 or 1.
int32_t IntegerField(const SettingInfo& k) {
    return params::IntegerToDescriptor(k, params::Stored(*gParameters, k));
}
void StoreInteger(const SettingInfo& k, int32_t value) {
    params::Store(*gParameters, k, params::IntegerFromDescriptor(k, value));
}

// Both limits are included. A NaN fails both comparisons and is therefore refused.
bool Accepted(const SettingInfo& k, double value) {
    return value >= k.acceptedLow && value <= k.acceptedHigh;
}

struct Suites {
    const DescriptorRegistrySuite* registry = nullptr;
    const ActionDescriptorSuite* descriptors = nullptr;
};

// Acquires both suites; on failure releases what it got and returns the error.
int32_t AcquireSuites(Suites& s) {
    if (gBasicSuite == nullptr) return kResultSuitesUnavailable;
    const void* suite = nullptr;
    SuiteError error =
        AcquireSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION, &suite);
    if (error != kResultOk) return error;
    s.registry = static_cast<const DescriptorRegistrySuite*>(suite);
    error = AcquireSuite(TM_ACTION_DESCRIPTOR_SUITE, TM_ACTION_DESCRIPTOR_SUITE_VERSION, &suite);
    if (error != kResultOk) {
        // Nothing stays acquired after a failure, so callers call ReleaseSuites only when
        // AcquireSuites returned kResultOk.
        ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION);
        s.registry = nullptr;
        return error;
    }
    s.descriptors = static_cast<const ActionDescriptorSuite*>(suite);
    return kResultOk;
}

void ReleaseSuites() {
    ReleaseSuite(TM_ACTION_DESCRIPTOR_SUITE, TM_ACTION_DESCRIPTOR_SUITE_VERSION);
    ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, TM_DESCRIPTOR_REGISTRY_SUITE_VERSION);
}

}  // namespace

int32_t LoadLastParameters() {
    if (gParameters == nullptr) return kResultBadParameters;
    Suites s;
    int32_t error = AcquireSuites(s);
    if (error != kResultOk) return error;

    ActionDescriptor descriptor = nullptr;
    error =
        s.registry->Get != nullptr ? s.registry->Get(kLastUsedKey, &descriptor) : kResultSuitesUnavailable;
    // Success without a descriptor means there is nothing to load: the parameters stay as they are
    // and kResultOk is returned.
    if (error == kResultOk && descriptor != nullptr) {
        for (const SettingInfo& k : kSettings) {
            if (params::DescriptorIsFloat(k)) {
                double value = 0.0;
                error = s.descriptors->GetFloat(descriptor, k.key, &value);
                // A value that cannot be fetched ends the loop, so it and the settings after it in
                // the table keep their values. One that is fetched but out of range is merely
                // skipped.
                if (error != kResultOk) break;
                int32_t converted = 0;
                if (Accepted(k, value) && params::FloatFromDescriptor(k, value, converted))
                    gParameters->*k.member = converted;
            } else {
                int32_t value = 0;
                error = s.descriptors->GetInteger(descriptor, k.key, &value);
                if (error != kResultOk) break;
                if (Accepted(k, value)) StoreInteger(k, value);
            }
        }
        s.descriptors->Free(descriptor);
    }
    ReleaseSuites();
    return error;
}

int32_t StoreLastParameters() {
    if (gParameters == nullptr) return kResultBadParameters;
    Suites s;
    int32_t error = AcquireSuites(s);
    if (error != kResultOk) return error;

    ActionDescriptor descriptor = nullptr;
    error = s.descriptors->Make(&descriptor);
    // A success report without a descriptor is turned into an error, so the loop below has a
    // descriptor to write to.
    if (error == kResultOk && descriptor == nullptr) error = kResultOutOfMemory;
    if (error == kResultOk) {
        for (const SettingInfo& k : kSettings) {
            error = params::DescriptorIsFloat(k) ? s.descriptors->PutFloat(descriptor, k.key, params::FloatToDescriptor(k, gParameters->*k.member))
                              : s.descriptors->PutInteger(descriptor, k.key, IntegerField(k));
            if (error != kResultOk) break;
        }
        // Registered only when every value was put, so an incomplete set does not replace the
        // previous last-used settings.
        if (error == kResultOk) error = s.registry->Register(kLastUsedKey, descriptor, 1);
    }
    if (descriptor != nullptr) s.descriptors->Free(descriptor);
    ReleaseSuites();
    return error;
}

// showDialog starts from the working state's request, which stands when there is no script
// descriptor to read. With one, the host's playInfo decides, even if the descriptor could not be
// opened.
int16_t ReadScriptParameters(bool* showDialog) {
    if (showDialog == nullptr) return kResultMissingParameter;
    *showDialog = gState != nullptr && gState->dialogRequested;
    DescriptorParameters* d = ScriptingParameters();
    if (d == nullptr || d->readDescriptorProcs == nullptr || d->descriptor == nullptr ||
        gParameters == nullptr)
        return kResultOk;

    ReadDescriptorToken token = OpenReadDescriptor(d->descriptor, kKeyList.data());
    if (token != nullptr) {
        int16_t error = kResultOk;
        DescriptorKey key = 0;
        // Keys arrive in the descriptor's order, not the table's, so each is looked up. An unknown
        // key ends the pass, and the settings read before it stay.
        while (error == kResultOk && GetNextKey(token, key)) {
            const SettingInfo* k = nullptr;
            for (const SettingInfo& candidate : kSettings)
                if (candidate.key == key) k = &candidate;
            if (k == nullptr) {
                error = kResultReadError;
                break;
            }
            if (params::DescriptorIsFloat(*k)) {
                double value = 0.0;
                error = GetDescriptorFloat(token, value);
                int32_t converted = 0;
                // A value that does not convert leaves its field unchanged and is not an error, so
                // the pass continues.
                if (error == kResultOk && params::FloatFromDescriptor(*k, value, converted))
                    gParameters->*k->member = converted;
            } else {
                int32_t value = 0;
                error = GetDescriptorInteger(token, value);
                if (error == kResultOk) StoreInteger(*k, value);
            }
        }
        CloseReadDescriptor(token);  // every error of the pass is dropped: the run goes on with what was read
        // The descriptor has been consumed. Clearing the field keeps WriteScriptParameters from
        // disposing of the same handle again.
        DisposeHandle(d->descriptor);
        d->descriptor = nullptr;
    }
    *showDialog = d->playInfo == kPlayDisplay;
    return kResultOk;
}

int16_t WriteScriptParameters() {
    DescriptorParameters* d = ScriptingParameters();
    if (d == nullptr || d->writeDescriptorProcs == nullptr || gParameters == nullptr) return kResultOk;
    WriteDescriptorToken token = OpenWriteDescriptor();
    // Leaves before the host's existing descriptor is touched.
    if (token == nullptr) return kResultMissingParameter;
    for (const SettingInfo& k : kSettings) {
        if (params::DescriptorIsFloat(k))
            PutDescriptorFloat(token, k.key, params::FloatToDescriptor(k, gParameters->*k.member));
        else
            PutDescriptorInteger(token, k.key, IntegerField(k));
    }
    if (d->descriptor != nullptr) DisposeHandle(d->descriptor);
    d->descriptor = nullptr;
    // Starts as null, so if closing delivers no handle the record ends up without a descriptor
    // instead of with the disposed one.
    HostHandle written = nullptr;
    CloseWriteDescriptor(token, written);
    d->descriptor = written;
    d->recordInfo = kRecordDontDisplay;
    return kResultOk;
}
