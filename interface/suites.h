/* Suites reached through the basic suite: the descriptor registry (values kept between runs) and the
 * action descriptor suite that builds and reads the descriptors stored there. Every table lists all of its
 * functions in the host's order, also those the module never calls: a host hands out the whole table. */
#ifndef TM_INTERFACE_SUITES_H
#define TM_INTERFACE_SUITES_H

#include "interface/descriptors.h"

TM_BEGIN_C_DECLS

/* Status of every suite function: 0 on success, a host error code otherwise. */
typedef int32_t SuiteError;

/* AcquireSuite hands out a pointer to the function table of the named suite in the given version and keeps it
 * counted until the matching ReleaseSuite. The block functions are the host's general heap. */
typedef struct BasicSuite {
    SuiteError(TM_CALLBACK* AcquireSuite)(const char* name, int32_t version, const void** suite);
    SuiteError(TM_CALLBACK* ReleaseSuite)(const char* name, int32_t version);
    int32_t(TM_CALLBACK* IsEqual)(const char* token1, const char* token2); /* a 32-bit boolean */
    SuiteError(TM_CALLBACK* AllocateBlock)(size_t size, void** block);
    SuiteError(TM_CALLBACK* FreeBlock)(void* block);
    SuiteError(TM_CALLBACK* ReallocateBlock)(void* block, size_t newSize, void** newBlock);
    SuiteError(TM_CALLBACK* Undefined)(void);
} BasicSuite;

/* Objects of the action suites (pointer wide, not handles). */
typedef struct ActionDescriptorOpaque* ActionDescriptor;
typedef struct ActionListOpaque* ActionList;
typedef struct ActionReferenceOpaque* ActionReference;
typedef struct ZStringOpaque* ZString;

#define TM_DESCRIPTOR_REGISTRY_SUITE "61e608b0-40fd-11d1-8da3-00c04fd5f7ee"
#define TM_DESCRIPTOR_REGISTRY_SUITE_VERSION 1

/* Register stores a copy of the descriptor under the key (persistent: kept after the host quits; the caller
 * still frees its own descriptor). Get makes a new descriptor that the caller frees, or sets *descriptor to
 * null and returns 0 when nothing is registered under the key. Erase removes an entry. */
typedef struct DescriptorRegistrySuite {
    SuiteError(TM_CALLBACK* Register)(const char* key, ActionDescriptor descriptor, HostBoolean isPersistent);
    SuiteError(TM_CALLBACK* Erase)(const char* key);
    SuiteError(TM_CALLBACK* Get)(const char* key, ActionDescriptor* descriptor);
} DescriptorRegistrySuite;

#define TM_ACTION_DESCRIPTOR_SUITE "df135115-c769-11d0-8079-00c04fd7ec47"
#define TM_ACTION_DESCRIPTOR_SUITE_VERSION 2

/* Getters fail (non-zero) for a missing key or a value of another type. The module uses Make, Free, HasKey,
 * PutInteger, PutFloat, GetInteger and GetFloat. */
typedef struct ActionDescriptorSuite {
    SuiteError(TM_CALLBACK* Make)(ActionDescriptor* descriptor);
    SuiteError(TM_CALLBACK* Free)(ActionDescriptor descriptor);
    SuiteError(TM_CALLBACK* GetType)(ActionDescriptor descriptor, DescriptorKey key, DescriptorType* type);
    SuiteError(TM_CALLBACK* GetKey)(ActionDescriptor descriptor, uint32_t index, DescriptorKey* key);
    SuiteError(TM_CALLBACK* HasKey)(ActionDescriptor descriptor, DescriptorKey key, HostBoolean* hasKey);
    SuiteError(TM_CALLBACK* GetCount)(ActionDescriptor descriptor, uint32_t* count);
    SuiteError(TM_CALLBACK* IsEqual)(ActionDescriptor descriptor, ActionDescriptor other,
                                     HostBoolean* isEqual);
    SuiteError(TM_CALLBACK* Erase)(ActionDescriptor descriptor, DescriptorKey key);
    SuiteError(TM_CALLBACK* Clear)(ActionDescriptor descriptor);

    SuiteError(TM_CALLBACK* PutInteger)(ActionDescriptor descriptor, DescriptorKey key, int32_t value);
    SuiteError(TM_CALLBACK* PutFloat)(ActionDescriptor descriptor, DescriptorKey key, double value);
    SuiteError(TM_CALLBACK* PutUnitFloat)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode unit,
                                          double value);
    SuiteError(TM_CALLBACK* PutString)(ActionDescriptor descriptor, DescriptorKey key, const char* value);
    SuiteError(TM_CALLBACK* PutBoolean)(ActionDescriptor descriptor, DescriptorKey key, HostBoolean value);
    SuiteError(TM_CALLBACK* PutList)(ActionDescriptor descriptor, DescriptorKey key, ActionList value);
    SuiteError(TM_CALLBACK* PutObject)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode type,
                                       ActionDescriptor value);
    SuiteError(TM_CALLBACK* PutGlobalObject)(ActionDescriptor descriptor, DescriptorKey key,
                                             FourCharCode type, ActionDescriptor value);
    SuiteError(TM_CALLBACK* PutEnumerated)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode type,
                                           FourCharCode value);
    SuiteError(TM_CALLBACK* PutReference)(ActionDescriptor descriptor, DescriptorKey key,
                                          ActionReference value);
    SuiteError(TM_CALLBACK* PutClass)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode value);
    SuiteError(TM_CALLBACK* PutGlobalClass)(ActionDescriptor descriptor, DescriptorKey key,
                                            FourCharCode value);
    SuiteError(TM_CALLBACK* PutAlias)(ActionDescriptor descriptor, DescriptorKey key, HostHandle value);

    SuiteError(TM_CALLBACK* GetInteger)(ActionDescriptor descriptor, DescriptorKey key, int32_t* value);
    SuiteError(TM_CALLBACK* GetFloat)(ActionDescriptor descriptor, DescriptorKey key, double* value);
    SuiteError(TM_CALLBACK* GetUnitFloat)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode* unit,
                                          double* value);
    SuiteError(TM_CALLBACK* GetStringLength)(ActionDescriptor descriptor, DescriptorKey key,
                                             uint32_t* length);
    SuiteError(TM_CALLBACK* GetString)(ActionDescriptor descriptor, DescriptorKey key, char* value,
                                       uint32_t maxLength);
    SuiteError(TM_CALLBACK* GetBoolean)(ActionDescriptor descriptor, DescriptorKey key, HostBoolean* value);
    SuiteError(TM_CALLBACK* GetList)(ActionDescriptor descriptor, DescriptorKey key, ActionList* value);
    SuiteError(TM_CALLBACK* GetObject)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode* type,
                                       ActionDescriptor* value);
    SuiteError(TM_CALLBACK* GetGlobalObject)(ActionDescriptor descriptor, DescriptorKey key,
                                             FourCharCode* type, ActionDescriptor* value);
    SuiteError(TM_CALLBACK* GetEnumerated)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode* type,
                                           FourCharCode* value);
    SuiteError(TM_CALLBACK* GetReference)(ActionDescriptor descriptor, DescriptorKey key,
                                          ActionReference* value);
    SuiteError(TM_CALLBACK* GetClass)(ActionDescriptor descriptor, DescriptorKey key, FourCharCode* value);
    SuiteError(TM_CALLBACK* GetGlobalClass)(ActionDescriptor descriptor, DescriptorKey key,
                                            FourCharCode* value);
    SuiteError(TM_CALLBACK* GetAlias)(ActionDescriptor descriptor, DescriptorKey key, HostHandle* value);

    SuiteError(TM_CALLBACK* HasKeys)(ActionDescriptor descriptor, const DescriptorKey* requiredKeys,
                                     HostBoolean* hasKeys);
    SuiteError(TM_CALLBACK* PutIntegers)(ActionDescriptor descriptor, DescriptorKey key, uint32_t count,
                                         const int32_t* values);
    SuiteError(TM_CALLBACK* GetIntegers)(ActionDescriptor descriptor, DescriptorKey key, uint32_t count,
                                         int32_t* values);
    SuiteError(TM_CALLBACK* AsHandle)(ActionDescriptor descriptor, HostHandle* value);
    SuiteError(TM_CALLBACK* HandleToDescriptor)(HostHandle value, ActionDescriptor* descriptor);
    SuiteError(TM_CALLBACK* PutZString)(ActionDescriptor descriptor, DescriptorKey key, ZString value);
    SuiteError(TM_CALLBACK* GetZString)(ActionDescriptor descriptor, DescriptorKey key, ZString* value);
    SuiteError(TM_CALLBACK* PutData)(ActionDescriptor descriptor, DescriptorKey key, int32_t length,
                                     const void* value);
    SuiteError(TM_CALLBACK* GetDataLength)(ActionDescriptor descriptor, DescriptorKey key, int32_t* length);
    SuiteError(TM_CALLBACK* GetData)(ActionDescriptor descriptor, DescriptorKey key, void* value);
} ActionDescriptorSuite;

TM_END_C_DECLS

#endif
