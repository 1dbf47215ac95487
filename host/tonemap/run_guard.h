// What tonemap does around each step of a file: exceptions become a message (so one file's failure never
// ends a batch), and the signals that end a run are caught before anything is read.
#pragma once

#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "host/core/document.h"

namespace tonemap {

// Runs `step`; an exception it throws becomes false with `what: why` in `error`.
template <class Step>
bool Guarded(Step&& step, const std::string& what, std::string& error) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        error = what + ": not enough memory";
    } catch (const std::exception& e) {
        error = what + ": " + e.what();
    } catch (...) {
        error = what + ": unexpected failure";
    }
    return false;
}

// Ctrl-C, SIGTERM and SIGHUP set `interrupted`; while `exitAtOnce` is set (reading a file, when nothing is
// being written) they end the process with exit status 130 at once. A closed pipe or the file size limit
// make writes fail instead of killing the process.
void CatchSignals(std::atomic<bool>* interrupted, std::atomic<bool>* exitAtOnce);

// Standard input, output and error that were closed when the program started are opened on the null device,
// so that no file opened later takes their numbers (progress lines would land in an output image).
void OpenClosedStandardDescriptors();

// True when the colour planes hold no two different positive finite values the filter can take (float samples
// up to about 1e34): nothing to tone-map.
bool HasNoRange(const host_core::Document& doc);

}  // namespace tonemap
