/* The records the host passes to a filter module's entry point, and the callbacks they carry.
 *
 * Pixel exchange: the module sets the input (and output) rectangle and plane range, calls advanceState, and
 * finds in inData and outData the requested rectangle as consecutive rows of width x (hiPlane - loPlane + 1)
 * interleaved samples, without gaps (8-bit, 16-bit or 32-bit float samples after the record's depth). The
 * host also fills inRowBytes and outRowBytes; the module never reads them. Whatever the module leaves in
 * outData is written back to the document when the phase returns. */
#ifndef TM_INTERFACE_FILTER_RECORD_H
#define TM_INTERFACE_FILTER_RECORD_H

#include "interface/descriptors.h"
#include "interface/plugin_types.h"
#include "interface/suites.h"

TM_BEGIN_C_DECLS

/* Tiles, progress and cancellation. */
typedef int16_t(TM_CALLBACK* AdvanceStateProc)(void);
typedef void(TM_CALLBACK* ProgressProc)(int32_t done, int32_t total);
typedef HostBoolean(TM_CALLBACK* AbortProc)(void); /* true when the user cancelled */

/* Handle service: small movable blocks. newProc returns null when memory is exhausted, lockProc returns the
 * block's address (null on failure) and keeps it in place until unlockProc. */
typedef struct HandleProcs {
    int16_t handleProcsVersion;
    int16_t numHandleProcs;
    HostHandle(TM_CALLBACK* newProc)(int32_t size);
    void(TM_CALLBACK* disposeProc)(HostHandle handle);
    int32_t(TM_CALLBACK* getSizeProc)(HostHandle handle);
    void*(TM_CALLBACK* lockProc)(HostHandle handle, HostBoolean moveHigh);
    void(TM_CALLBACK* unlockProc)(HostHandle handle);
} HandleProcs;

/* Buffer service: large blocks counted against the host's memory. allocateProc returns 0 and an id, or an
 * error; lockProc gives the address (null on failure); release with unlockProc, then freeProc. */
typedef struct BufferProcs {
    int16_t bufferProcsVersion;
    int16_t numBufferProcs;
    int16_t(TM_CALLBACK* allocateProc)(int32_t size, HostBufferId* bufferId);
    void*(TM_CALLBACK* lockProc)(HostBufferId bufferId, HostBoolean moveHigh);
    void(TM_CALLBACK* unlockProc)(HostBufferId bufferId);
    void(TM_CALLBACK* freeProc)(HostBufferId bufferId);
    int32_t(TM_CALLBACK* spaceProc)(void); /* bytes the host could still hand out */
} BufferProcs;

/* An 8-bit picture the module asks the host to draw (the dialog's preview). Plane c of pixel (row, col) is at
 * baseAddr + (row - bounds.top) * rowBytes + (col - bounds.left) * colBytes + c * planeBytes. */
typedef struct PSPixelMap {
    int32_t version; /* 1 */
    Rect16 bounds;
    int32_t imageMode; /* an 8-bit mode: kModeRGB, kModeGrayscale, ... */
    int32_t rowBytes;
    int32_t colBytes;
    int32_t planeBytes;
    void* baseAddr;
    void* mat;   /* matte, unused: null */
    void* masks; /* unused: null */
    int32_t maskPhaseRow;
    int32_t maskPhaseCol;
} PSPixelMap;

/* Draws srcRect of the pixel map with its top-left corner at (dstRow, dstCol) of the platform context (a
 * device context on Windows). */
typedef int16_t(TM_CALLBACK* DisplayPixelsProc)(const PSPixelMap* source, const Rect16* srcRect,
                                                int32_t dstRow, int32_t dstCol, void* platformContext);

/* Platform data of both records: the host window that owns the module's dialogs (an HWND on Windows, null
 * where there is none). */
typedef struct PlatformData {
    void* parentWindow;
} PlatformData;

/* Documents beyond the 16-bit rectangles. When the module sets PluginUsing32BitCoordinates, the host reads
 * and writes the 32-bit rectangles here instead of the 16-bit ones of the record. */
typedef struct BigDocumentRecord {
    int32_t PluginUsing32BitCoordinates; /* set by the module, 0 or 1 */
    Rect32 filterRect32;
    Rect32 inRect32;
    Rect32 outRect32;
    Rect32 maskRect32;
    int32_t imageWidth32; /* size of the whole document */
    int32_t imageHeight32;
} BigDocumentRecord;

typedef struct FilterRecord {
    /* Services. */
    AbortProc abortProc;
    ProgressProc progressProc;
    AdvanceStateProc advanceState;
    HandleProcs* handleProcs;
    BufferProcs* bufferProcs;
    DisplayPixelsProc displayPixels;
    BasicSuite* sSPBasic;
    DescriptorParameters* descriptorParameters; /* null when the host does no scripting */
    BigDocumentRecord* bigDocumentData;         /* null for a host without 32-bit coordinates */
    PlatformData* platformData;

    /* The module's parameters: a handle the host keeps between runs (null until the module creates it). */
    HostHandle parameters;

    /* The document. */
    int16_t imageMode;
    int16_t depth;      /* bits per sample: 8, 16 or 32 (float) */
    int16_t planes;     /* samples per pixel, including alpha and spot planes */
    int16_t imageWidth; /* size of the whole document, clipped to 16 bits */
    int16_t imageHeight;
    Rect16 filterRect; /* the area to filter */

    /* Memory the host can give the module beyond its own needs; the module may lower it. */
    int32_t maxSpace;

    /* Requests, set by the module before advanceState. */
    Rect16 inRect;
    int16_t inLoPlane;
    int16_t inHiPlane;
    Rect16 outRect;
    int16_t outLoPlane;
    int16_t outHiPlane;
    Rect16 maskRect;
    Fixed16 inputRate; /* sampling step of the input, 16.16 */
    Fixed16 maskRate;
    int16_t inputPadding; /* how the host fills requests beyond the image; 255 asks for none */
    int16_t maskPadding;

    /* Delivered by advanceState. */
    void* inData;
    int32_t inRowBytes;
    void* outData;
    int32_t outRowBytes;
    void* maskData; /* null when the filter has no selection mask */
    int32_t maskRowBytes;
    HostBoolean haveMask;
} FilterRecord;

/* The record of the About phase: nothing of the document, only the owner window and the suites. */
typedef struct AboutRecord {
    PlatformData* platformData;
    BasicSuite* sSPBasic;
} AboutRecord;

/* The module's one entry point, exported as "PluginMain". record is a FilterRecord* for every selector but
 * kSelectorAbout, which passes an AboutRecord*. data is the module's pointer-sized data slot (0 until the
 * module stores a handle there); result is the 16-bit result slot, 0 on entry. */
typedef void(TM_CALLBACK* PluginEntryProc)(int16_t selector, void* record, intptr_t* data, int16_t* result);
#define TM_ENTRY_POINT_NAME "PluginMain"

TM_END_C_DECLS

#endif
