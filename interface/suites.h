/* Suites reached through the basic suite: the descriptor registry (values kept between runs) and the
 * action descriptor suite that builds and reads the descriptors stored there. */
#ifndef TM_INTERFACE_SUITES_H
#define TM_INTERFACE_SUITES_H

#include "interface/descriptors.h"

TM_BEGIN_C_DECLS

/* Status of every suite function: 0 on success, a host error code otherwise. */
typedef int32_t SuiteError;

/* AcquireSuite hands out a pointer to the function table of the named suite in the given version and keeps it
 * counted until the matching ReleaseSuite. */
typedef struct BasicSuite {
    SuiteError(TM_CALLBACK* AcquireSuite)(const char* name, int32_t version, const void** suite);
    SuiteError(TM_CALLBACK* ReleaseSuite)(const char* name, int32_t version);
} BasicSuite;

/* A descriptor object of the action descriptor suite (not a handle). */
typedef struct ActionDescriptorOpaque* ActionDescriptor;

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

/* Getters fail (non-zero) for a missing key or a value of another type. */
typedef struct ActionDescriptorSuite {
    SuiteError(TM_CALLBACK* Make)(ActionDescriptor* descriptor);
    SuiteError(TM_CALLBACK* Free)(ActionDescriptor descriptor);
    SuiteError(TM_CALLBACK* HasKey)(ActionDescriptor descriptor, DescriptorKey key, HostBoolean* hasKey);
    SuiteError(TM_CALLBACK* PutInteger)(ActionDescriptor descriptor, DescriptorKey key, int32_t value);
    SuiteError(TM_CALLBACK* PutFloat)(ActionDescriptor descriptor, DescriptorKey key, double value);
    SuiteError(TM_CALLBACK* GetInteger)(ActionDescriptor descriptor, DescriptorKey key, int32_t* value);
    SuiteError(TM_CALLBACK* GetFloat)(ActionDescriptor descriptor, DescriptorKey key, double* value);
} ActionDescriptorSuite;

TM_END_C_DECLS

#endif
