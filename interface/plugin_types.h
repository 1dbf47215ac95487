/* Basic types, selectors, result codes and image modes of the filter plug-in interface.
 *
 * Everything in interface/ is plain C with the binary layout real hosts use: the module and the host are
 * built from these headers alone, by C or C++ compilers, natively (64-bit) and for Windows. Only fixed-width
 * integers and pointers appear, so a record's layout depends on nothing but the pointer size and the
 * packing the record is declared with (interface/layout_table.h checks both pointer sizes). */
#ifndef TM_INTERFACE_PLUGIN_TYPES_H
#define TM_INTERFACE_PLUGIN_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TM_EXTERN_C extern "C"
#define TM_BEGIN_C_DECLS extern "C" {
#define TM_END_C_DECLS }
#else
#define TM_EXTERN_C
#define TM_BEGIN_C_DECLS
#define TM_END_C_DECLS
#endif

/* Calling convention of the entry point and of every callback: the C convention (cdecl). On 32-bit Windows
 * it is spelled out, so that a module or host built with another default convention still matches. */
#if defined(_WIN32) && !defined(_WIN64)
#define TM_CALLBACK __cdecl
#else
#define TM_CALLBACK
#endif

/* How the module exports its entry point (on Windows the .def file names it too). */
#if defined(_WIN32)
#define TM_EXPORT __declspec(dllexport)
#else
#define TM_EXPORT __attribute__((visibility("default")))
#endif

/* One byte, 0 = false, anything else = true. */
typedef uint8_t HostBoolean;

/* 16.16 fixed point: 0x10000 is 1.0. */
typedef int32_t Fixed16;
#define TM_FIXED_ONE ((Fixed16)0x10000)

/* Four-character codes (signatures, descriptor keys and types). */
typedef uint32_t FourCharCode;

/* Opaque references handed out by the host, each one pointer wide. */
typedef struct HostHandleOpaque* HostHandle;   /* movable memory block (parameters, data slot, descriptors) */
typedef struct HostBufferOpaque* HostBufferId; /* large buffer of the buffer service */

/* Rectangles: top, left, bottom, right; bottom and right are exclusive. Points: vertical first. */
typedef struct Rect16 {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
} Rect16;

typedef struct Rect32 {
    int32_t top;
    int32_t left;
    int32_t bottom;
    int32_t right;
} Rect32;

typedef struct Point16 {
    int16_t v;
    int16_t h;
} Point16;

typedef struct Point32 {
    int32_t v;
    int32_t h;
} Point32;

/* A colour of 16-bit components. */
typedef struct RGBColor16 {
    uint16_t red;
    uint16_t green;
    uint16_t blue;
} RGBColor16;

/* Selectors of the entry point, one per phase. */
enum {
    kSelectorAbout = 0,
    kSelectorParameters = 1,
    kSelectorPrepare = 2,
    kSelectorStart = 3,
    kSelectorContinue = 4,
    kSelectorFinish = 5
};

/* Result codes the host reads from the result slot (16-bit) and status values of the host services. */
enum {
    kResultOk = 0,
    kResultReported = 1,    /* any positive code: the module has shown its message itself */
    kResultReadError = -19, /* a descriptor held a key the reader does not know */
    kResultWriteError = -20,
    kResultParameterError = -50,       /* a service was called with a bad argument */
    kResultOutOfMemory = -108,         /* memory exhausted */
    kResultNilHandle = -109,           /* a handle that is null or not the host's */
    kResultUserCancelled = -128,       /* the user cancelled */
    kResultMissingParameter = -1715,   /* no flag location / the host cannot open a write descriptor */
    kResultBadParameters = -30100,     /* bad parameters, unsupported document, engine failure */
    kResultBadMode = -30101,           /* the filter does not support the image mode */
    kResultSuitesUnavailable = -30900, /* the host lacks what the module needs (e.g. no basic suite) */
    kResultReportString = -30904       /* the module's message is in the record's errorString */
};

/* Image modes of the record's imageMode. */
enum {
    kModeBitmap = 0,
    kModeGrayscale = 1,
    kModeIndexed = 2,
    kModeRGB = 3,
    kModeCMYK = 4,
    kModeHSL = 5,
    kModeHSB = 6,
    kModeMultichannel = 7,
    kModeDuotone = 8,
    kModeLab = 9,
    kModeGray16 = 10,
    kModeRGB48 = 11,
    kModeLab48 = 12,
    kModeCMYK64 = 13,
    kModeDeepMultichannel = 14,
    kModeDuotone16 = 15,
    kModeRGB96 = 16,
    kModeGray32 = 17
};

/* Builds a four-character code with the first character in the most significant byte. */
#define TM_FOUR_CHAR(a, b, c, d)                                                                 \
    ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | (uint32_t)(uint8_t)(c) << 8 | \
     (uint32_t)(uint8_t)(d))

#endif
