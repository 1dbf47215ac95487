// What the host tests and their small test module share: the module's configuration and what it reports.
// The module is a real (tiny) filter: out = in * gain + offset over the filter rectangle, tile by tile, with
// its parameters in the parameters handle, a run counter in the data slot, scripting and last-used values.
#pragma once

#include <cstdint>

#include "interface/filter_interface.h"

// Keys of the module's descriptors.
#define TEST_KEY_GAIN TM_FOUR_CHAR('g', 'a', 'i', 'n')    // float
#define TEST_KEY_OFFSET TM_FOUR_CHAR('o', 'f', 'f', 's')  // float
#define TEST_KEY_ROWS TM_FOUR_CHAR('r', 'o', 'w', 's')    // integer: rows per tile
#define TEST_REGISTRY_KEY "test-module-last-used"

struct TestModuleConfig {
    // Defaults the Parameters phase puts into the parameters handle.
    double gain = 1.0;
    double offset = 0.0;
    int32_t tileRows = 0;  // rows per tile; 0 = the whole rectangle at once
    // Tiles.
    int16_t loPlane = 0;
    int16_t hiPlane = 2;
    int32_t use32Bit = 1;         // set PluginUsing32BitCoordinates
    int32_t tilesInContinue = 0;  // Start asks for the first tile, each Continue for the next
    int32_t neverFinish = 0;      // Continue never empties the rectangles
    // Memory taken at Start (before the tiles) and released after them.
    int32_t bufferCount = 0;
    int32_t bufferBytes = 0;
    int32_t handleBytes = 0;
    // Services.
    int32_t checkAbort = 0;      // abortProc after every tile; cancellation ends Start with -128
    int32_t reportProgress = 0;  // progressProc after every tile
    int32_t useRegistry = 0;     // load last-used values at Start, register them at Finish
    int32_t persistent = 1;      // the registration's persistent flag
    int32_t useScripting = 1;    // read the script descriptor at Start, write one at Finish
    // Called at the start of every phase with the record (for tests that call services directly).
    void (*phaseHook)(int16_t selector, void* record, int16_t* result) = nullptr;
};

struct TestModuleReport {
    int32_t calls[6] = {};          // entry-point calls per selector
    int32_t tiles = 0;              // tiles processed in the last run
    int32_t prefillMismatches = 0;  // outData samples that did not start as the document's (same rect/planes)
    int32_t lockFailures = 0;       // buffers or handles that could not be locked
    int32_t runs = 0;      // Start phases seen by the parameters block (kept in the parameters handle)
    int32_t dataRuns = 0;  // the same count kept in the data slot's block
    double gainUsed = 0;
    double offsetUsed = 0;
    int32_t rowsUsed = 0;
    // Script descriptor reading of the last Start.
    int32_t gotReadToken = 0;
    int32_t keyCount = 0;
    uint32_t keys[16] = {};
    uint32_t types[16] = {};
    uint32_t keyListAfter[4] = {};  // the expected-key list handed to openReadDescriptorProc, after closing
    int16_t getStatus[16] = {};     // status of the getter called for each key (0 for keys it skipped)
    int16_t closeStatus = 0;
    // Write descriptor at Finish.
    int16_t closeWriteStatus = 0;
    // Registry at Start and Finish.
    int32_t registryLoadStatus = 0;
    int32_t registryFound = 0;
    int32_t registryStoreStatus = 0;
};

extern "C" {
typedef void (*TestModuleConfigureProc)(const TestModuleConfig* config);
typedef void (*TestModuleGetReportProc)(TestModuleReport* report);
}
#define TEST_MODULE_CONFIGURE "TestModuleConfigure"
#define TEST_MODULE_GET_REPORT "TestModuleGetReport"
