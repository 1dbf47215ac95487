// The working block: document geometry, the dialog request and the host buffers of the filter and preview
// runs. The host keeps its handle in the module's data slot for as long as the module stays loaded.
#pragma once

#include <cstdint>

#include "interface/filter_interface.h"

struct FilterState {
    int32_t depthKind;  // DepthKind of the document (set by Prepare)
    int32_t width;      // size of the filter rectangle (set by Prepare)
    int32_t height;
    int32_t workWidth;  // plan entries 3 and 4 of the last full run
    int32_t workHeight;
    int32_t originalCacheOffset;  // byte offset of the current preview size's thumbnail region
    bool dialogRequested;         // show the dialog when no scripting descriptor decides
    // Host buffers: each pair is either both set (allocated and locked) or 0 and null.
    HostBufferId bufferIdA;
    float* bufferA;
    HostBufferId bufferIdB;
    float* bufferB;
    HostBufferId bufferIdC;
    float* bufferC;
    HostBufferId displayBufferId;
    uint8_t* displayBuffer;  // preview image: three 8-bit planes R, G, B
    int32_t previewWidth;
    int32_t previewHeight;
    HostBufferId originalCacheId;
    uint8_t* originalCache;  // original-image thumbnails, one region per preview size
    HostBufferId histogramBufferId;
    int32_t* histogramBuffer;  // three histograms of 256 counts: display, cached original, saved tone-mapped
};
