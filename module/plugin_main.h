// The module's entry point and its phase handlers.
#pragma once

#include <cstdint>

#include "interface/filter_interface.h"

struct CallContext;

TM_EXTERN_C TM_EXPORT void TM_CALLBACK PluginMain(int16_t selector, void* record, intptr_t* data,
                                                  int16_t* result);

void HandleParameters(CallContext& c);
void HandlePrepare(CallContext& c);
void HandleStart(CallContext& c);
void HandleContinue(CallContext& c);
void HandleFinish(CallContext& c);

// The caption and text of the message that refuses 8-bit documents.
extern const char* const kLowBitDepthCaption;
extern const char* const kLowBitDepthText;
