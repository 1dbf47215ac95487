/* The records the host passes to a filter module's entry point, and the callbacks they carry.
 *
 * The filter record is packed to 4 bytes, as Windows hosts lay it out for 32-bit and 64-bit modules alike;
 * the native build uses the same packing, so its tests check the 64-bit Windows layout. Every other record
 * has the natural alignment of its members. interface/layout_table.h holds the sizes and offsets. With 8-byte
 * pointers some pointer fields of the filter record sit on 4-byte boundaries: read and write them by value,
 * never through a reference or a pointer to the field.
 *
 * Pixel exchange: the module sets the input (and output) rectangle and plane range, calls advanceState, and
 * finds in inData and outData the requested rectangle as rows of width x (hiPlane - loPlane + 1) interleaved
 * samples (8-bit, 16-bit or 32-bit float after the record's depth). Row r starts r x inRowBytes (outRowBytes)
 * bytes after the first; a host may leave bytes between rows. Whatever the module leaves in outData is
 * written back to the document when the phase returns or the next tile is requested. */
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
    int16_t numHandleProcs; /* how many of the procedures below the host fills */
    HostHandle(TM_CALLBACK* newProc)(int32_t size);
    void(TM_CALLBACK* disposeProc)(HostHandle handle);
    int32_t(TM_CALLBACK* getSizeProc)(HostHandle handle);
    int16_t(TM_CALLBACK* setSizeProc)(HostHandle handle, int32_t newSize);
    void*(TM_CALLBACK* lockProc)(HostHandle handle, HostBoolean moveHigh);
    void(TM_CALLBACK* unlockProc)(HostHandle handle);
    void(TM_CALLBACK* recoverSpaceProc)(int32_t size);
    void(TM_CALLBACK* disposeRegularHandleProc)(HostHandle handle);
} HandleProcs;

/* Buffer service: large blocks counted against the host's memory. allocateProc returns 0 and an id, or an
 * error; lockProc gives the address (null on failure); release with unlockProc, then freeProc. The last
 * three procedures exist only when numBufferProcs counts them; the module never calls them. */
typedef struct BufferProcs {
    int16_t bufferProcsVersion;
    int16_t numBufferProcs;
    int16_t(TM_CALLBACK* allocateProc)(int32_t size, HostBufferId* bufferId);
    void*(TM_CALLBACK* lockProc)(HostBufferId bufferId, HostBoolean moveHigh);
    void(TM_CALLBACK* unlockProc)(HostBufferId bufferId);
    void(TM_CALLBACK* freeProc)(HostBufferId bufferId);
    int32_t(TM_CALLBACK* spaceProc)(void); /* bytes the host could still hand out */
    int16_t(TM_CALLBACK* reserveProc)(int32_t size);
    int16_t(TM_CALLBACK* allocateProc64)(int64_t size, HostBufferId* bufferId);
    int64_t(TM_CALLBACK* spaceProc64)(void);
} BufferProcs;

/* A mask over a pixel map (unused by the module: it passes none). */
typedef struct PSPixelMask {
    struct PSPixelMask* next;
    void* maskData;
    int32_t rowBytes;
    int32_t colBytes;
    int32_t maskDescription;
} PSPixelMask;

/* An 8-bit picture the module asks the host to draw (the dialog's preview). Plane c of pixel (row, col) is at
 * baseAddr + (row - bounds.top) * rowBytes + (col - bounds.left) * colBytes + c * planeBytes. Version 1
 * ends with the mask phase; later versions append fields the module does not fill. */
typedef struct PSPixelMap {
    int32_t version; /* 1 */
    Rect32 bounds;
    int32_t imageMode; /* an 8-bit mode: kModeRGB, kModeGrayscale, ... */
    int32_t rowBytes;
    int32_t colBytes;
    int32_t planeBytes;
    void* baseAddr;
    PSPixelMask* mat;   /* matte, unused: null */
    PSPixelMask* masks; /* unused: null */
    int32_t maskPhaseRow;
    int32_t maskPhaseCol;
} PSPixelMap;

/* Draws srcRect of the pixel map with its top-left corner at (dstRow, dstCol) of the platform context (a
 * device context on Windows). */
typedef int16_t(TM_CALLBACK* DisplayPixelsProc)(const PSPixelMap* source, const Rect32* srcRect,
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
    Point32 imageSize32;                 /* size of the whole document */
    Rect32 filterRect32;
    Rect32 inRect32;
    Rect32 outRect32;
    Rect32 maskRect32;
    Point32 floatCoord32;
    Point32 wholeSize32;
} BigDocumentRecord;

/* Callbacks the record carries that the module never calls, typed only as far as their slots need. */
typedef void(TM_CALLBACK* HostProc)(int16_t selector, intptr_t* data);
typedef void(TM_CALLBACK* ProcessEventProc)(void* event);
typedef int16_t(TM_CALLBACK* GetPropertyProc)(FourCharCode signature, FourCharCode key, int32_t index,
                                              intptr_t* simpleProperty, HostHandle* complexProperty);
typedef int16_t(TM_CALLBACK* ColorServicesProc)(void* info);

/* Monitor description: gamma, chromaticities of the primaries and the white point, ambient light. */
typedef struct MonitorInfo {
    Fixed16 gamma;
    Fixed16 redX, redY, greenX, greenY, blueX, blueY, whiteX, whiteY;
    Fixed16 ambient;
} MonitorInfo;

#pragma pack(push, 4)
typedef struct FilterRecord {
    int32_t serialNumber;
    AbortProc abortProc;
    ProgressProc progressProc;
    /* The module's parameters: a handle the host keeps between runs (null until the module creates it). */
    HostHandle parameters;

    Point16 imageSize; /* size of the whole document, clipped to 16 bits */
    int16_t planes;    /* samples per pixel, including alpha and spot planes */
    Rect16 filterRect; /* the area to filter */
    RGBColor16 background;
    RGBColor16 foreground;
    int32_t maxSpace; /* memory the host can give the module beyond its own needs; the module may lower it */
    int32_t bufferSpace;

    /* Requests, set by the module before advanceState, and what advanceState delivers. */
    Rect16 inRect;
    int16_t inLoPlane;
    int16_t inHiPlane;
    Rect16 outRect;
    int16_t outLoPlane;
    int16_t outHiPlane;
    void* inData;
    int32_t inRowBytes;
    void* outData;
    int32_t outRowBytes;

    HostBoolean isFloating;
    HostBoolean haveMask;
    HostBoolean autoMask;
    Rect16 maskRect;
    void* maskData; /* null when the filter has no selection mask */
    int32_t maskRowBytes;

    uint8_t backColor[4];
    uint8_t foreColor[4];
    FourCharCode hostSignature;
    HostProc hostProc;

    int16_t imageMode;
    Fixed16 imageHRes;
    Fixed16 imageVRes;
    Point16 floatCoord;
    Point16 wholeSize;
    MonitorInfo monitor;

    PlatformData* platformData;
    BufferProcs* bufferProcs;
    void* resourceProcs;
    ProcessEventProc processEvent;
    DisplayPixelsProc displayPixels;
    HandleProcs* handleProcs;

    HostBoolean supportsDummyChannels;
    HostBoolean supportsAlternateLayouts;
    int16_t wantLayout;
    int16_t filterCase;
    int16_t dummyPlaneValue;
    void* premiereHook;
    AdvanceStateProc advanceState;

    HostBoolean supportsAbsolute;
    HostBoolean wantsAbsolute;
    GetPropertyProc getPropertyObsolete;
    HostBoolean cannotUndo;
    HostBoolean supportsPadding;
    int16_t inputPadding; /* how the host fills requests beyond the image; 255 asks for none */
    int16_t outputPadding;
    int16_t maskPadding;
    uint8_t samplingSupport;
    uint8_t reservedByte;
    Fixed16 inputRate; /* sampling step of the input, 16.16 */
    Fixed16 maskRate;
    ColorServicesProc colorServices;

    /* Plane counts by kind, for the input, output and whole-document layouts. */
    int16_t inLayerPlanes, inTransparencyMask, inLayerMasks, inInvertedLayerMasks, inNonLayerPlanes;
    int16_t outLayerPlanes, outTransparencyMask, outLayerMasks, outInvertedLayerMasks, outNonLayerPlanes;
    int16_t absLayerPlanes, absTransparencyMask, absLayerMasks, absInvertedLayerMasks, absNonLayerPlanes;
    int16_t inPreDummyPlanes, inPostDummyPlanes, outPreDummyPlanes, outPostDummyPlanes;

    int32_t inColumnBytes;
    int32_t inPlaneBytes;
    int32_t outColumnBytes;
    int32_t outPlaneBytes;

    void* imageServicesProcs;
    void* propertyProcs;
    int16_t inTileHeight, inTileWidth;
    Point16 inTileOrigin;
    int16_t absTileHeight, absTileWidth;
    Point16 absTileOrigin;
    int16_t outTileHeight, outTileWidth;
    Point16 outTileOrigin;
    int16_t maskTileHeight, maskTileWidth;
    Point16 maskTileOrigin;

    DescriptorParameters* descriptorParameters; /* null when the host does no scripting */
    unsigned char* errorString; /* a Pascal string of up to 255 bytes for kResultReportString, or null */
    void* channelPortProcs;
    void* documentInfo;

    BasicSuite* sSPBasic;
    void* plugInRef;
    int32_t depth; /* bits per sample: 8, 16 or 32 (float) */

    HostHandle iCCprofileData;
    int32_t iCCprofileSize;
    int32_t canUseICCProfiles;

    /* Hosts that end the record at canUseICCProfiles leave the rest zero (no big-document record). */
    int32_t hasImageScrap;
    BigDocumentRecord* bigDocumentData; /* null for a host without 32-bit coordinates */

    void* input3DScene;
    void* output3DScene;
    HostBoolean createNewLayer;
    HostHandle iCCWorkingProfileData;
    int32_t iCCWorkingProfileSize;
    int64_t bufferSpace64;
    int64_t maxSpace64;
    HostBoolean allowOverrangeColors;
    uint8_t reserved[45];
} FilterRecord;
#pragma pack(pop)

/* The record of the About phase: nothing of the document, only the owner window and the suites. */
typedef struct AboutRecord {
    PlatformData* platformData;
    BasicSuite* sSPBasic;
    void* plugInRef;
    uint8_t reserved[244];
} AboutRecord;

/* The module's one entry point, exported as "PluginMain". record is a FilterRecord* for every selector but
 * kSelectorAbout, which passes an AboutRecord*. data is the module's pointer-sized data slot (0 until the
 * module stores a handle there); result is the 16-bit result slot, 0 on entry. */
typedef void(TM_CALLBACK* PluginEntryProc)(int16_t selector, void* record, intptr_t* data, int16_t* result);
#define TM_ENTRY_POINT_NAME "PluginMain"

TM_END_C_DECLS

#endif
