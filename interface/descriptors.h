/* Scripting descriptors: the procedures the host offers for reading the descriptor of a replayed step and
 * for writing the descriptor of a recorded one. The tables list every procedure in the host's order; the
 * module calls only open, close, key, integer and float, but a host fills (and counts) all of them. */
#ifndef TM_INTERFACE_DESCRIPTORS_H
#define TM_INTERFACE_DESCRIPTORS_H

#include "interface/plugin_types.h"

TM_BEGIN_C_DECLS

/* Keys, value types, units, enumerations and classes are four-character codes (TM_FOUR_CHAR). */
typedef FourCharCode DescriptorKey;
typedef FourCharCode DescriptorType;

#define TM_TYPE_INTEGER TM_FOUR_CHAR('l', 'o', 'n', 'g')
#define TM_TYPE_FLOAT TM_FOUR_CHAR('d', 'o', 'u', 'b')
/* What the host writes over each key of the expected-key list as getKeyProc delivers it. */
#define TM_TYPE_NULL TM_FOUR_CHAR('n', 'u', 'l', 'l')

/* Tokens of an open read or write pass over one descriptor (pointer wide). */
typedef struct ReadTokenOpaque* ReadDescriptorToken;
typedef struct WriteTokenOpaque* WriteDescriptorToken;

/* A reference to an object of the host's document model; only passed through by the unused procedures. */
typedef struct DescriptorSimpleReference DescriptorSimpleReference;

/* playInfo: how the host replays the step. */
enum {
    kPlayDontDisplay = 0, /* run with the recorded values, no dialog */
    kPlayDisplay = 1,     /* show the dialog with the recorded values */
    kPlaySilent = 2       /* no dialog, no messages */
};

/* recordInfo: what the host records; the module sets it to kRecordDontDisplay after writing. */
enum { kRecordDontDisplay = 0, kRecordDisplay = 1, kRecordSilent = 2 };

/* Read procedures. openReadDescriptorProc takes the descriptor handle and a zero-terminated array of the keys
 * the module expects; the host keeps the array and overwrites each key with TM_TYPE_NULL when getKeyProc
 * delivers it, so the array must be writable and live until closeReadDescriptorProc. It returns null when
 * nothing can be read. getKeyProc delivers the next key with its
 * type and flags and returns false at the end. The value getters read the value of the key just delivered.
 * closeReadDescriptorProc ends the pass and returns the first error of the pass. */
typedef ReadDescriptorToken(TM_CALLBACK* OpenReadDescriptorProc)(HostHandle descriptor, DescriptorKey* keys);
typedef int16_t(TM_CALLBACK* CloseReadDescriptorProc)(ReadDescriptorToken token);
typedef HostBoolean(TM_CALLBACK* GetKeyProc)(ReadDescriptorToken token, DescriptorKey* key,
                                             DescriptorType* type, int32_t* flags);
typedef int16_t(TM_CALLBACK* GetIntegerProc)(ReadDescriptorToken token, int32_t* value);
typedef int16_t(TM_CALLBACK* GetFloatProc)(ReadDescriptorToken token, double* value);
typedef int16_t(TM_CALLBACK* GetUnitFloatProc)(ReadDescriptorToken token, FourCharCode* unit, double* value);
typedef int16_t(TM_CALLBACK* GetBooleanProc)(ReadDescriptorToken token, HostBoolean* value);
typedef int16_t(TM_CALLBACK* GetTextProc)(ReadDescriptorToken token, HostHandle* text);
typedef int16_t(TM_CALLBACK* GetAliasProc)(ReadDescriptorToken token, HostHandle* alias);
typedef int16_t(TM_CALLBACK* GetEnumeratedProc)(ReadDescriptorToken token, FourCharCode* value);
typedef int16_t(TM_CALLBACK* GetClassProc)(ReadDescriptorToken token, FourCharCode* value);
typedef int16_t(TM_CALLBACK* GetSimpleReferenceProc)(ReadDescriptorToken token,
                                                     DescriptorSimpleReference* value);
typedef int16_t(TM_CALLBACK* GetObjectProc)(ReadDescriptorToken token, FourCharCode* type, HostHandle* value);
typedef int16_t(TM_CALLBACK* GetCountProc)(ReadDescriptorToken token, uint32_t* count);
typedef int16_t(TM_CALLBACK* GetStringProc)(ReadDescriptorToken token, unsigned char* pascalString);
typedef int16_t(TM_CALLBACK* GetPinnedIntegerProc)(ReadDescriptorToken token, int32_t min, int32_t max,
                                                   int32_t* value);
typedef int16_t(TM_CALLBACK* GetPinnedFloatProc)(ReadDescriptorToken token, const double* min,
                                                 const double* max, double* value);
typedef int16_t(TM_CALLBACK* GetPinnedUnitFloatProc)(ReadDescriptorToken token, const double* min,
                                                     const double* max, FourCharCode* unit, double* value);

typedef struct ReadDescriptorProcs {
    int16_t readDescriptorProcsVersion;
    int16_t numReadDescriptorProcs; /* how many of the procedures below the host fills */
    OpenReadDescriptorProc openReadDescriptorProc;
    CloseReadDescriptorProc closeReadDescriptorProc;
    GetKeyProc getKeyProc;
    GetIntegerProc getIntegerProc;
    GetFloatProc getFloatProc;
    GetUnitFloatProc getUnitFloatProc;
    GetBooleanProc getBooleanProc;
    GetTextProc getTextProc;
    GetAliasProc getAliasProc;
    GetEnumeratedProc getEnumeratedProc;
    GetClassProc getClassProc;
    GetSimpleReferenceProc getSimpleReferenceProc;
    GetObjectProc getObjectProc;
    GetCountProc getCountProc;
    GetStringProc getStringProc;
    GetPinnedIntegerProc getPinnedIntegerProc;
    GetPinnedFloatProc getPinnedFloatProc;
    GetPinnedUnitFloatProc getPinnedUnitFloatProc;
} ReadDescriptorProcs;

/* Write procedures. openWriteDescriptorProc returns null when the host cannot record. Puts append a key and
 * its value. closeWriteDescriptorProc ends the pass and hands back a new descriptor handle owned by the host.
 */
typedef WriteDescriptorToken(TM_CALLBACK* OpenWriteDescriptorProc)(void);
typedef int16_t(TM_CALLBACK* CloseWriteDescriptorProc)(WriteDescriptorToken token, HostHandle* descriptor);
typedef int16_t(TM_CALLBACK* PutIntegerProc)(WriteDescriptorToken token, DescriptorKey key, int32_t value);
typedef int16_t(TM_CALLBACK* PutFloatProc)(WriteDescriptorToken token, DescriptorKey key,
                                           const double* value);
typedef int16_t(TM_CALLBACK* PutUnitFloatProc)(WriteDescriptorToken token, DescriptorKey key,
                                               FourCharCode unit, const double* value);
typedef int16_t(TM_CALLBACK* PutBooleanProc)(WriteDescriptorToken token, DescriptorKey key,
                                             HostBoolean value);
typedef int16_t(TM_CALLBACK* PutTextProc)(WriteDescriptorToken token, DescriptorKey key, HostHandle text);
typedef int16_t(TM_CALLBACK* PutAliasProc)(WriteDescriptorToken token, DescriptorKey key, HostHandle alias);
typedef int16_t(TM_CALLBACK* PutEnumeratedProc)(WriteDescriptorToken token, DescriptorKey key,
                                                FourCharCode type, FourCharCode value);
typedef int16_t(TM_CALLBACK* PutClassProc)(WriteDescriptorToken token, DescriptorKey key, FourCharCode value);
typedef int16_t(TM_CALLBACK* PutSimpleReferenceProc)(WriteDescriptorToken token, DescriptorKey key,
                                                     const DescriptorSimpleReference* value);
typedef int16_t(TM_CALLBACK* PutObjectProc)(WriteDescriptorToken token, DescriptorKey key, FourCharCode type,
                                            HostHandle value);
typedef int16_t(TM_CALLBACK* PutCountProc)(WriteDescriptorToken token, DescriptorKey key, uint32_t count);
typedef int16_t(TM_CALLBACK* PutStringProc)(WriteDescriptorToken token, DescriptorKey key,
                                            const unsigned char* pascalString);
typedef int16_t(TM_CALLBACK* PutScopedClassProc)(WriteDescriptorToken token, DescriptorKey key,
                                                 FourCharCode value);
typedef int16_t(TM_CALLBACK* PutScopedObjectProc)(WriteDescriptorToken token, DescriptorKey key,
                                                  FourCharCode type, HostHandle value);

typedef struct WriteDescriptorProcs {
    int16_t writeDescriptorProcsVersion;
    int16_t numWriteDescriptorProcs; /* how many of the procedures below the host fills */
    OpenWriteDescriptorProc openWriteDescriptorProc;
    CloseWriteDescriptorProc closeWriteDescriptorProc;
    PutIntegerProc putIntegerProc;
    PutFloatProc putFloatProc;
    PutUnitFloatProc putUnitFloatProc;
    PutBooleanProc putBooleanProc;
    PutTextProc putTextProc;
    PutAliasProc putAliasProc;
    PutEnumeratedProc putEnumeratedProc;
    PutClassProc putClassProc;
    PutSimpleReferenceProc putSimpleReferenceProc;
    PutObjectProc putObjectProc;
    PutCountProc putCountProc;
    PutStringProc putStringProc;
    PutScopedClassProc putScopedClassProc;
    PutScopedObjectProc putScopedObjectProc;
} WriteDescriptorProcs;

/* What the record's descriptorParameters points to. descriptor is null when the step carries no values; the
 * module disposes of a descriptor it has read (through the handle procs) and stores the one it writes. */
typedef struct DescriptorParameters {
    int16_t descriptorParametersVersion;
    int16_t playInfo;
    int16_t recordInfo;
    HostHandle descriptor;
    WriteDescriptorProcs* writeDescriptorProcs;
    ReadDescriptorProcs* readDescriptorProcs;
} DescriptorParameters;

TM_END_C_DECLS

#endif
