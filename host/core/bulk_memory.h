// Large blocks of the host's own memory: documents and tiles are hundreds of megabytes, so their bytes are
// written once, on several threads, and never filled first by the allocator.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace host_core {

// An allocator whose vectors leave new elements uninitialised: resize() writes nothing, so the first
// writer of a page is whoever fills it, on whichever thread.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <typename U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
};
using UninitializedBytes = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

// Runs body(first, end) over rows [0, rows) of `rowBytes` bytes each, split among several threads when
// there are megabytes to move: as many as the filter takes (TM_THREADS, else one per core). Rows left by
// threads that could not start run on the calling thread.
void ForRowsOnThreads(size_t rows, size_t rowBytes, const std::function<void(size_t, size_t)>& body);

}  // namespace host_core
