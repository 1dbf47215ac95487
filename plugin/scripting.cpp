#include "plugin/scripting.h"

#include <cstddef>

#include "params/descriptor_values.h"
#include "plugin/host_services.h"

namespace {

enum class Conversion { kPlain, kLuminosity, kClip, kGamma, kFlag };

struct ScriptKey {
    DescriptorKey key;
    Conversion conversion;
    bool isFloat;
    int32_t ToneMappingParameters::*field;  // null for the flag key
    double acceptedLow;  // range accepted from the registry, inclusive
    double acceptedHigh;
};

using P = ToneMappingParameters;
// Order of writing, of reading from the registry and of the key list given to the host.
constexpr ScriptKey kKeys[] = {
    {TM_FOUR_CHAR('s', 'r', 'g', 'h'), Conversion::kPlain, false, &P::strength, 1, 100},
    {TM_FOUR_CHAR('C', 'S', 'a', 't'), Conversion::kPlain, false, &P::colorSaturation, 0, 100},
    {TM_FOUR_CHAR('L', 'u', 'm', 'i'), Conversion::kLuminosity, false, &P::luminosity, -10, 10},
    {TM_FOUR_CHAR('L', 'S', 'm', 'o'), Conversion::kPlain, false, &P::lightSmoothing, -2, 2},
    {TM_FOUR_CHAR('M', 'C', 'o', 'n'), Conversion::kPlain, false, &P::microcontrast, -10, 10},
    {TM_FOUR_CHAR('M', 'S', 'm', 'o'), Conversion::kPlain, false, &P::microSmoothing, 0, 30},
    {TM_FOUR_CHAR('W', 'C', 'l', 'i'), Conversion::kClip, true, &P::whitePoint, 0.0, 1.0},
    {TM_FOUR_CHAR('B', 'C', 'l', 'i'), Conversion::kClip, true, &P::blackPoint, 0.0, 0.5},
    {TM_FOUR_CHAR('G', 'a', 'm', 'm'), Conversion::kGamma, true, &P::gamma, 0.35, 2.0},
    {TM_FOUR_CHAR('C', 'T', 'e', 'm'), Conversion::kPlain, false, &P::colorTemperature, -10, 10},
    {TM_FOUR_CHAR('S', 'a', 't', 'H'), Conversion::kPlain, false, &P::saturationHighlights, -10, 10},
    {TM_FOUR_CHAR('S', 'a', 't', 'S'), Conversion::kPlain, false, &P::saturationShadows, -10, 10},
    {TM_FOUR_CHAR('S', 'm', 'H', 'L'), Conversion::kPlain, false, &P::highlightsSmoothing, 0, 100},
    {TM_FOUR_CHAR('S', 'm', 'S', 'H'), Conversion::kPlain, false, &P::shadowsSmoothing, 0, 100},
    {TM_FOUR_CHAR('C', 'l', 'S', 'H'), Conversion::kPlain, false, &P::shadowsClipping, 0, 100},
    // The 360-degree flag comes last, so that a reader without it has read all fifteen values before it
    // stops at this key, and descriptors written without it still read fully.
    {kWrapKey, Conversion::kFlag, false, nullptr, 0, 1},
};
constexpr size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

constexpr DescriptorKey kKeyList[kKeyCount + 1] = {kKeys[0].key,  kKeys[1].key,  kKeys[2].key,  kKeys[3].key,
                                                   kKeys[4].key,  kKeys[5].key,  kKeys[6].key,  kKeys[7].key,
                                                   kKeys[8].key,  kKeys[9].key,  kKeys[10].key, kKeys[11].key,
                                                   kKeys[12].key, kKeys[13].key, kKeys[14].key, kKeys[15].key,
                                                   0};
static_assert(kKeyCount == 16);

int32_t IntegerToDescriptor(const ScriptKey& k, int32_t field) {
    return k.conversion == Conversion::kLuminosity ? LuminosityToDescriptor(field) : field;
}

int32_t IntegerFromDescriptor(const ScriptKey& k, int32_t value) {
    return k.conversion == Conversion::kLuminosity ? LuminosityFromDescriptor(value) : value;
}
// The field a key's integer value lives in; the flag is read and written as 0 or 1.
int32_t IntegerField(const ScriptKey& k) {
    if (k.conversion == Conversion::kFlag) return gParameters->wrap360 ? 1 : 0;
    return IntegerToDescriptor(k, gParameters->*k.field);
}
void StoreInteger(const ScriptKey& k, int32_t value) {
    if (k.conversion == Conversion::kFlag)
        gParameters->wrap360 = value != 0;
    else
        gParameters->*k.field = IntegerFromDescriptor(k, value);
}

double FloatToDescriptor(const ScriptKey& k, int32_t field) {
    return k.conversion == Conversion::kGamma ? GammaToDescriptor(field) : ClipToDescriptor(field);
}
bool FloatFromDescriptor(const ScriptKey& k, double value, int32_t& field) {
    return k.conversion == Conversion::kGamma ? GammaFromDescriptor(value, field)
                                              : ClipFromDescriptor(value, field);
}

bool Accepted(const ScriptKey& k, double value) {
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
    if (error == kResultOk && descriptor != nullptr) {
        for (const ScriptKey& k : kKeys) {
            if (k.isFloat) {
                double value = 0.0;
                error = s.descriptors->GetFloat(descriptor, k.key, &value);
                if (error != kResultOk) break;
                int32_t converted = 0;
                if (Accepted(k, value) && FloatFromDescriptor(k, value, converted))
                    gParameters->*k.field = converted;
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
    if (error == kResultOk && descriptor == nullptr) error = kResultOutOfMemory;
    if (error == kResultOk) {
        for (const ScriptKey& k : kKeys) {
            error = k.isFloat ? s.descriptors->PutFloat(descriptor, k.key, FloatToDescriptor(k, gParameters->*k.field))
                              : s.descriptors->PutInteger(descriptor, k.key, IntegerField(k));
            if (error != kResultOk) break;
        }
        if (error == kResultOk) error = s.registry->Register(kLastUsedKey, descriptor, 1);
    }
    if (descriptor != nullptr) s.descriptors->Free(descriptor);
    ReleaseSuites();
    return error;
}

int16_t ReadScriptParameters(bool* showDialog) {
    if (showDialog == nullptr) return kResultMissingParameter;
    *showDialog = gState != nullptr && gState->dialogRequested;
    DescriptorParameters* d = ScriptingParameters();
    if (d == nullptr || d->readDescriptorProcs == nullptr || d->descriptor == nullptr ||
        gParameters == nullptr)
        return kResultOk;

    ReadDescriptorToken token = OpenReadDescriptor(d->descriptor, kKeyList);
    if (token != nullptr) {
        int16_t error = kResultOk;
        DescriptorKey key = 0;
        while (error == kResultOk && GetNextKey(token, key)) {
            const ScriptKey* k = nullptr;
            for (const ScriptKey& candidate : kKeys)
                if (candidate.key == key) k = &candidate;
            if (k == nullptr) {
                error = kResultReadError;
                break;
            }
            if (k->isFloat) {
                double value = 0.0;
                error = GetDescriptorFloat(token, value);
                int32_t converted = 0;
                if (error == kResultOk && FloatFromDescriptor(*k, value, converted))
                    gParameters->*k->field = converted;
            } else {
                int32_t value = 0;
                error = GetDescriptorInteger(token, value);
                if (error == kResultOk) StoreInteger(*k, value);
            }
        }
        CloseReadDescriptor(token);  // every error of the pass is dropped: the run goes on with what was read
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
    if (token == nullptr) return kResultMissingParameter;
    for (const ScriptKey& k : kKeys) {
        if (k.isFloat)
            PutDescriptorFloat(token, k.key, FloatToDescriptor(k, gParameters->*k.field));
        else
            PutDescriptorInteger(token, k.key, IntegerField(k));
    }
    if (d->descriptor != nullptr) DisposeHandle(d->descriptor);
    d->descriptor = nullptr;
    HostHandle written = nullptr;
    CloseWriteDescriptor(token, written);
    d->descriptor = written;
    d->recordInfo = kRecordDontDisplay;
    return kResultOk;
}
