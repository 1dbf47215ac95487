/* Scripting descriptors: the procedures the host offers for reading the descriptor of a replayed step and
 * for writing the descriptor of a recorded one. */
#ifndef TM_INTERFACE_DESCRIPTORS_H
#define TM_INTERFACE_DESCRIPTORS_H

#include "interface/plugin_types.h"

TM_BEGIN_C_DECLS

/* Keys and value types are four-character codes (TM_FOUR_CHAR). */
typedef uint32_t DescriptorKey;
typedef uint32_t DescriptorType;

#define TM_TYPE_INTEGER TM_FOUR_CHAR('l', 'o', 'n', 'g')
#define TM_TYPE_FLOAT TM_FOUR_CHAR('d', 'o', 'u', 'b')

/* Tokens of an open read or write pass over one descriptor. */
typedef struct ReadTokenOpaque* ReadDescriptorToken;
typedef struct WriteTokenOpaque* WriteDescriptorToken;

/* playInfo: how the host replays the step. */
enum {
    kPlayDontDisplay = 0, /* run with the recorded values, no dialog */
    kPlayDisplay = 1,     /* show the dialog with the recorded values */
    kPlaySilent = 2       /* no dialog, no messages */
};

/* recordInfo: what the host records; the module sets it to kRecordDontDisplay after writing. */
enum { kRecordDontDisplay = 0, kRecordDisplay = 1, kRecordSilent = 2 };

/* Read procedures. openReadDescriptorProc takes the descriptor handle and a zero-terminated array of the keys
 * the module understands; it returns null when nothing can be read. getKeyProc delivers the next key with its
 * type and flags and returns false at the end. The value getters read the value of the key just delivered.
 * closeReadDescriptorProc ends the pass and returns the first error of the pass. */
typedef ReadDescriptorToken(TM_CALLBACK* OpenReadDescriptorProc)(HostHandle descriptor,
                                                                 const DescriptorKey* keys);
typedef int16_t(TM_CALLBACK* CloseReadDescriptorProc)(ReadDescriptorToken token);
typedef HostBoolean(TM_CALLBACK* GetKeyProc)(ReadDescriptorToken token, DescriptorKey* key,
                                             DescriptorType* type, int32_t* flags);
typedef int16_t(TM_CALLBACK* GetIntegerProc)(ReadDescriptorToken token, int32_t* value);
typedef int16_t(TM_CALLBACK* GetFloatProc)(ReadDescriptorToken token, double* value);

typedef struct ReadDescriptorProcs {
    int16_t readDescriptorProcsVersion;
    int16_t numReadDescriptorProcs;
    OpenReadDescriptorProc openReadDescriptorProc;
    CloseReadDescriptorProc closeReadDescriptorProc;
    GetKeyProc getKeyProc;
    GetIntegerProc getIntegerProc;
    GetFloatProc getFloatProc;
} ReadDescriptorProcs;

/* Write procedures. openWriteDescriptorProc returns null when the host cannot record. Puts append a key and
 * its value. closeWriteDescriptorProc ends the pass and hands back a new descriptor handle owned by the host.
 */
typedef WriteDescriptorToken(TM_CALLBACK* OpenWriteDescriptorProc)(void);
typedef int16_t(TM_CALLBACK* CloseWriteDescriptorProc)(WriteDescriptorToken token, HostHandle* descriptor);
typedef int16_t(TM_CALLBACK* PutIntegerProc)(WriteDescriptorToken token, DescriptorKey key, int32_t value);
typedef int16_t(TM_CALLBACK* PutFloatProc)(WriteDescriptorToken token, DescriptorKey key,
                                           const double* value);

typedef struct WriteDescriptorProcs {
    int16_t writeDescriptorProcsVersion;
    int16_t numWriteDescriptorProcs;
    OpenWriteDescriptorProc openWriteDescriptorProc;
    CloseWriteDescriptorProc closeWriteDescriptorProc;
    PutIntegerProc putIntegerProc;
    PutFloatProc putFloatProc;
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
