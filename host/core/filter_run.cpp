// FilterRun: the record of one run, its callback tables and its tiles.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "host/core/session_services.h"
#include "interface/layout_table.h"

namespace host_core {

namespace {

// What a table entry beyond the host's count is called through: it only counts the call.
template <typename Proc>
struct BeyondCountTrap;
template <typename R, typename... Args>
struct BeyondCountTrap<R (*)(Args...)> {
    static R TM_CALLBACK Call(Args...) {
        Services::BeyondCount();
        // R() gives a null pointer, a zero or, where R is void, nothing, so one body serves
        // entries of different result types.
        return R();
    }
};

// Puts the trap into the entries of slots (counted from 1, in the table's order) beyond count.
template <typename Table, typename... Procs>
void TrapBeyondCount(Table& table, int16_t count, Procs Table::*... entries) {
    // The fold runs left to right, so slot is 1 for the first entry named. With a count of 3 and
    // five entries, slots 1 to 3 keep their procedures and 4 and 5 get the trap; a count of 0 or
    // less traps the whole list.
    int slot = 0;
    ((++slot > count ? void(table.*entries = &BeyondCountTrap<Procs>::Call) : void()), ...);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// FilterRun: the record of one run and its tiles.

FilterRun::FilterRun(HostSession& session, Document& document, const RunOptions& options)
    : session_(session), document_(document), options_(options) {
    // Versions and counts as hosts of this interface report them; a count covers the procedures filled.
    handleProcs_ = {1,
                    8,
                    &Services::NewHandle,
                    &Services::DisposeHandle,
                    &Services::GetHandleSize,
                    &Services::SetHandleSize,
                    &Services::LockHandle,
                    &Services::UnlockHandle,
                    &Services::RecoverSpace,
                    &Services::DisposeRegularHandle};
    // The count covers the five filled entries. The trailing null ones are not named in the
    // TrapBeyondCount call below either, so they stay null.
    bufferProcs_ = {2,
                    5,
                    &Services::AllocateBuffer,
                    &Services::LockBuffer,
                    &Services::UnlockBuffer,
                    &Services::FreeBuffer,
                    &Services::BufferSpace,
                    nullptr,
                    nullptr,
                    nullptr};
    basicSuite_ = {&Services::AcquireSuite,  &Services::ReleaseSuite, &Services::IsEqual,
                   &Services::AllocateBlock, &Services::FreeBlock,    &Services::ReallocateBlock,
                   &Services::Undefined};
    readProcs_ = {};
    readProcs_.readDescriptorProcsVersion = 0;
    readProcs_.numReadDescriptorProcs = 5;
    readProcs_.openReadDescriptorProc = &Services::OpenRead;
    readProcs_.closeReadDescriptorProc = &Services::CloseRead;
    readProcs_.getKeyProc = &Services::GetKey;
    readProcs_.getIntegerProc = &Services::GetInteger;
    readProcs_.getFloatProc = &Services::GetFloat;
    writeProcs_ = {};
    writeProcs_.writeDescriptorProcsVersion = 0;
    writeProcs_.numWriteDescriptorProcs = 4;
    writeProcs_.openWriteDescriptorProc = &Services::OpenWrite;
    writeProcs_.closeWriteDescriptorProc = &Services::CloseWrite;
    writeProcs_.putIntegerProc = &Services::PutInteger;
    writeProcs_.putFloatProc = &Services::PutFloat;
    descriptorParameters_ = {0, options.playInfo, kRecordDontDisplay, nullptr, &writeProcs_, &readProcs_};
    // An option can lower a count but not raise it: of 8 filled entries, 3 requested gives 3 and
    // 20 gives 8. The entries must be named in table order, because the trap goes by position.
    handleProcs_.numHandleProcs = std::min(options.handleProcCount, handleProcs_.numHandleProcs);
    TrapBeyondCount(handleProcs_, handleProcs_.numHandleProcs, &HandleProcs::newProc,
                    &HandleProcs::disposeProc, &HandleProcs::getSizeProc, &HandleProcs::setSizeProc,
                    &HandleProcs::lockProc, &HandleProcs::unlockProc, &HandleProcs::recoverSpaceProc,
                    &HandleProcs::disposeRegularHandleProc);
    bufferProcs_.numBufferProcs = std::min(options.bufferProcCount, bufferProcs_.numBufferProcs);
    TrapBeyondCount(bufferProcs_, bufferProcs_.numBufferProcs, &BufferProcs::allocateProc,
                    &BufferProcs::lockProc, &BufferProcs::unlockProc, &BufferProcs::freeProc,
                    &BufferProcs::spaceProc);
    readProcs_.numReadDescriptorProcs = std::min(options.readProcCount, readProcs_.numReadDescriptorProcs);
    TrapBeyondCount(readProcs_, readProcs_.numReadDescriptorProcs,
                    &ReadDescriptorProcs::openReadDescriptorProc,
                    &ReadDescriptorProcs::closeReadDescriptorProc, &ReadDescriptorProcs::getKeyProc,
                    &ReadDescriptorProcs::getIntegerProc, &ReadDescriptorProcs::getFloatProc);
    writeProcs_.numWriteDescriptorProcs =
        std::min(options.writeProcCount, writeProcs_.numWriteDescriptorProcs);
    TrapBeyondCount(writeProcs_, writeProcs_.numWriteDescriptorProcs,
                    &WriteDescriptorProcs::openWriteDescriptorProc,
                    &WriteDescriptorProcs::closeWriteDescriptorProc, &WriteDescriptorProcs::putIntegerProc,
                    &WriteDescriptorProcs::putFloatProc);
    platformData_.parentWindow = options.parentWindow;

    const Rect32 filter = options.filterRect.value_or(Rect32{0, 0, document.height(), document.width()});
    bigDocument_.PluginUsing32BitCoordinates = 0;
    bigDocument_.filterRect32 = filter;
    bigDocument_.imageSize32 = {document.height(), document.width()};
    bigDocument_.wholeSize32 = bigDocument_.imageSize32;

    // The record points at tables and blocks inside this object, so it is usable only while the
    // FilterRun lives at this address. Services switched off by the options are null pointers in
    // it.
    FilterRecord& r = record_;
    r.abortProc = &Services::Abort;
    r.progressProc = &Services::Progress;
    r.advanceState = &Services::AdvanceState;
    r.handleProcs = &handleProcs_;
    r.bufferProcs = &bufferProcs_;
    r.displayPixels = options.displayPixels ? &Services::DisplayPixels : nullptr;
    r.sSPBasic = options.basicSuite ? &basicSuite_ : nullptr;
    r.descriptorParameters = options.scripting ? &descriptorParameters_ : nullptr;
    r.bigDocumentData = options.bigDocument ? &bigDocument_ : nullptr;
    r.platformData = &platformData_;
    r.errorString = options.errorString ? errorString_ : nullptr;
    r.parameters = session.parametersHandle_;
    r.imageMode = ClampToInt16(document.imageMode());
    r.depth = document.depth();
    r.planes = ClampToInt16(document.planes());
    r.imageSize = {ClampToInt16(document.height()), ClampToInt16(document.width())};
    r.wholeSize = r.imageSize;
    r.filterRect = ToRect16(filter);
    // Without an explicit value this is what the memory limit leaves at this moment, e.g. 54 MiB
    // for a limit of 64 MiB with 10 MiB live, or kDefaultSpace without a limit.
    r.maxSpace =
        options.maxSpace ? *options.maxSpace : ClampToInt32(session.memory_.AvailableBytes(kDefaultSpace));
    // A high plane of -1 stands for no planes chosen: CopyTile refuses a non-empty rectangle until
    // the module sets a range, since hi is then below any low plane of 0 or more.
    r.inHiPlane = r.outHiPlane = -1;
    r.inputRate = r.maskRate = TM_FIXED_ONE;
    r.inputPadding = r.maskPadding = 255;
}

// Frees the descriptor handles still alive when the run ends, after an early failure too. The
// handle in the slot is disposed only if it is the handed-in or the written one; any other is left
// alone. The IsHandle tests keep a handle that is already gone from counting as an invalid call.
FilterRun::~FilterRun() {
    HostMemory& m = session_.memory_;
    HostHandle& current = descriptorParameters_.descriptor;
    if (current && m.IsHandle(current) && (current == written_ || current == handedIn_))
        m.DisposeHandle(current);
    // The slot may hold another handle by now, so the handed-in one is released separately;
    // comparing with current avoids disposing it twice.
    if (handedIn_ && handedIn_ != current && m.IsHandle(handedIn_)) m.DisposeHandle(handedIn_);
    current = nullptr;
}

// The text is length-prefixed: the bytes 3, 'b', 'a', 'd' give "bad". Empty when the options gave
// the module no string to fill.
std::string FilterRun::ErrorString() const {
    if (!record_.errorString) return {};
    return std::string(reinterpret_cast<const char*>(errorString_ + 1), errorString_[0]);
}

bool FilterRun::Uses32BitRects() const {
    return record_.bigDocumentData && record_.bigDocumentData->PluginUsing32BitCoordinates;
}
Rect32 FilterRun::InRect() const {
    return Uses32BitRects() ? record_.bigDocumentData->inRect32 : ToRect32(record_.inRect);
}
Rect32 FilterRun::OutRect() const {
    return Uses32BitRects() ? record_.bigDocumentData->outRect32 : ToRect32(record_.outRect);
}
Rect32 FilterRun::MaskRect() const {
    return Uses32BitRects() ? record_.bigDocumentData->maskRect32 : ToRect32(record_.maskRect);
}

bool FilterRun::RectanglesEmpty() const {
    return IsEmpty(InRect()) && IsEmpty(OutRect()) && IsEmpty(MaskRect());
}

// Puts planes lo to hi of rect into tile, or points data straight into the document when
// shareDocument allows it. An empty rectangle yields kResultOk with null data and leaves tile as
// it was. A rectangle outside the document or a bad plane range is refused before tile is touched.
int16_t FilterRun::CopyTile(const Rect32& rect, int16_t lo, int16_t hi, TileBytes& tile, void** data,
                            int32_t* rowBytes, int32_t* columnBytes, int32_t* planeBytes,
                            bool shareDocument) {
    *data = nullptr;
    *rowBytes = *columnBytes = *planeBytes = 0;
    if (IsEmpty(rect)) return kResultOk;
    const Document& doc = document_;
    if (rect.left < 0 || rect.top < 0 || rect.right > doc.width() || rect.bottom > doc.height() || lo < 0 ||
        hi < lo || hi >= doc.planes())
        return kResultBadParameters;
    const size_t bps = doc.bytesPerSample();
    const size_t w = static_cast<size_t>(rect.right - rect.left);
    const size_t h = static_cast<size_t>(rect.bottom - rect.top);
    const size_t np = static_cast<size_t>(hi - lo + 1);
    // For 100 x 50 pixels of one plane out of three at depth 32, pixelBytes is 12, sampleBytes 4
    // and row 400; a rowPadding of 16 makes stride 416. Negative padding counts as 0. The sums are
    // 64-bit so that the check below sees the true size.
    const uint64_t row = static_cast<uint64_t>(w) * np * bps;
    const uint64_t stride = row + static_cast<uint64_t>(std::max(options_.rowPadding, 0));
    // Row bytes are handed out as int32_t, so a wider stride cannot be reported. Past that test
    // both factors are below 2^31 and their product cannot wrap.
    if (stride > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
        stride * h > static_cast<uint64_t>(SIZE_MAX / 2))
        return kResultOutOfMemory;
    const size_t pixelBytes = static_cast<size_t>(doc.planes()) * bps;
    const size_t sampleBytes = np * bps;
    // Whole rows of every plane are already laid out as the tile would be: the input tile is the document
    // itself, which saves a copy of the picture. The document is not changed before the call returns.
    if (shareDocument && stride == row && sampleBytes == pixelBytes && rect.left == 0 &&
        rect.right == doc.width() && static_cast<uint64_t>(doc.rowBytes()) == row) {
        // The emptied tile also marks this case: DeliverTiles takes an empty inTile_ with non-null
        // data as pointing into the document. The address needs no plane offset, since asking for
        // as many planes as the document has forces lo to 0.
        TileBytes().swap(tile);
        *data = document_.data() + static_cast<size_t>(rect.top) * doc.rowBytes();
        *rowBytes = static_cast<int32_t>(row);
        *columnBytes = static_cast<int32_t>(sampleBytes);
        *planeBytes = static_cast<int32_t>(bps);
        return kResultOk;
    }
    try {
        tile.resize(static_cast<size_t>(stride * h));
        tile.shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return kResultOutOfMemory;
    }
    ForRowsOnThreads(h, static_cast<size_t>(stride), [&](size_t first, size_t end) {
        for (size_t y = first; y < end; ++y) {
            const unsigned char* src = doc.data() + (static_cast<size_t>(rect.top) + y) * doc.rowBytes() +
                                       static_cast<size_t>(rect.left) * pixelBytes +
                                       static_cast<size_t>(lo) * bps;
            unsigned char* dst = tile.data() + y * static_cast<size_t>(stride);
            // With all planes wanted, a row of the rectangle is contiguous in the document and
            // goes in one copy. Otherwise the source steps by whole pixels and the tile by the
            // chosen planes, taking 4 bytes out of each 12 in the example above.
            if (sampleBytes == pixelBytes) {
                std::memcpy(dst, src, static_cast<size_t>(row));
            } else {
                for (size_t x = 0; x < w; ++x)
                    std::memcpy(dst + x * sampleBytes, src + x * pixelBytes, sampleBytes);
            }
            // WriteBack compares the padding with this marker to find out whether the module wrote
            // past the end of a row.
            std::memset(dst + row, kPaddingMarker, static_cast<size_t>(stride - row));
        }
    });
    *data = tile.data();
    *rowBytes = static_cast<int32_t>(stride);
    *columnBytes = static_cast<int32_t>(sampleBytes);
    *planeBytes = static_cast<int32_t>(bps);
    return kResultOk;
}

// Copies the output tile into the document, the reverse of CopyTile. It uses the values saved by
// DeliverTiles and not the record, because the module may already have put its next request there.
// Those values passed CopyTile's checks, and the stride must be computed as it was there.
void FilterRun::WriteBack() {
    if (!writeBackPending_) return;
    writeBackPending_ = false;
    const Rect32& rect = pendingRect_;
    Document& doc = document_;
    const size_t bps = doc.bytesPerSample();
    const size_t w = static_cast<size_t>(rect.right - rect.left);
    const size_t h = static_cast<size_t>(rect.bottom - rect.top);
    const size_t sampleBytes = static_cast<size_t>(pendingHi_ - pendingLo_ + 1) * bps;
    const size_t pixelBytes = static_cast<size_t>(doc.planes()) * bps;
    const size_t row = w * sampleBytes;
    const size_t stride = row + static_cast<size_t>(std::max(options_.rowPadding, 0));
    std::atomic<int64_t> changed{0};
    ForRowsOnThreads(h, stride, [&](size_t first, size_t end) {
        int64_t count = 0;
        for (size_t y = first; y < end; ++y) {
            unsigned char* dst = doc.data() + (static_cast<size_t>(rect.top) + y) * doc.rowBytes() +
                                 static_cast<size_t>(rect.left) * pixelBytes +
                                 static_cast<size_t>(pendingLo_) * bps;
            const unsigned char* src = writeBackFrom_->data() + y * stride;
            // Counts padding bytes that no longer hold the marker; a write of the marker's own
            // value goes unnoticed. Without padding the loop does nothing.
            for (size_t i = row; i < stride; ++i)
                if (src[i] != kPaddingMarker) ++count;
            if (sampleBytes == pixelBytes) {
                std::memcpy(dst, src, row);
            } else {
                for (size_t x = 0; x < w; ++x)
                    std::memcpy(dst + x * pixelBytes, src + x * sampleBytes, sampleBytes);
            }
        }
        changed += count;
    });
    session_.stats_.paddingBytesChanged += changed.load();
}

// Turns the rectangles and plane ranges the module left in the record into tiles for the next
// Continue. Pending output goes into the document first, so that new tiles show the results so
// far.
int16_t FilterRun::DeliverTiles() {
    WriteBack();
    FilterRecord& r = record_;
    r.inData = r.outData = r.maskData = nullptr;
    r.inRowBytes = r.outRowBytes = r.maskRowBytes = 0;
    r.haveMask = 0;
    const Rect32 in = InRect();
    const Rect32 out = OutRect();
    if (!IsEmpty(in) && r.inputRate != TM_FIXED_ONE) return kResultBadParameters;  // only full resolution
    // Through locals: members of the packed record may sit below their natural alignment.
    void* data[2] = {};
    int32_t rowBytes[2] = {}, columnBytes[2] = {}, planeBytes[2] = {};
    int16_t err = CopyTile(in, r.inLoPlane, r.inHiPlane, inTile_, &data[0], &rowBytes[0], &columnBytes[0],
                           &planeBytes[0], true);
    // The input tile already holds what the output tile would start with.
    const bool overInput = options_.outputOverInput && err == kResultOk && data[0] != nullptr &&
                           in.top == out.top && in.left == out.left && in.bottom == out.bottom &&
                           in.right == out.right && r.inLoPlane == r.outLoPlane &&
                           r.inHiPlane == r.outHiPlane;
    if (overInput) {
        TileBytes().swap(outTile_);
        data[1] = data[0];
        rowBytes[1] = rowBytes[0];
        columnBytes[1] = columnBytes[0];
        planeBytes[1] = planeBytes[0];
    } else if (err == kResultOk) {
        // The output tile starts as a copy of the document, so pixels the module leaves alone are
        // written back unchanged. Sharing is off, since the module's writes would otherwise reach
        // the document, and a shared input tile, during the call.
        err = CopyTile(out, r.outLoPlane, r.outHiPlane, outTile_, &data[1], &rowBytes[1], &columnBytes[1],
                       &planeBytes[1], false);
    }
    r.inData = data[0];
    r.inRowBytes = rowBytes[0];
    r.inColumnBytes = columnBytes[0];
    r.inPlaneBytes = planeBytes[0];
    r.outData = data[1];
    r.outRowBytes = rowBytes[1];
    r.outColumnBytes = columnBytes[1];
    r.outPlaneBytes = planeBytes[1];
    // One failed tile withdraws both pointers. Nothing is pending at this point, so a refused
    // request changes no pixels.
    if (err != kResultOk) {
        r.inData = r.outData = nullptr;
        r.inRowBytes = r.outRowBytes = 0;
        return err;
    }
    // An empty request gives its memory back.
    if (!r.inData) TileBytes().swap(inTile_);
    if (r.outData) {
        // An input tile that points into the document leaves the result where it belongs.
        writeBackFrom_ = overInput ? &inTile_ : &outTile_;
        // A shared input already has the result in the document; a separate input tile that served
        // as output still has to be copied back.
        writeBackPending_ = !(overInput && inTile_.empty());
        pendingRect_ = out;
        pendingLo_ = r.outLoPlane;
        pendingHi_ = r.outHiPlane;
    } else {
        TileBytes().swap(outTile_);
    }
    session_.stats_.peakTileBytes = std::max<int64_t>(session_.stats_.peakTileBytes,
                                                      static_cast<int64_t>(inTile_.size() + outTile_.size()));
    return kResultOk;
}

// The result starts as kResultOk, so a module that leaves it alone has succeeded. Output is
// written back whatever the result, so the pixels of a failing Continue reach the document too.
int16_t FilterRun::Call(int16_t selector) {
    int16_t result = kResultOk;
    {
        ActiveScope scope(&session_, this);
        session_.entry_(selector, &record_, &session_.dataSlot_, &result);
        WriteBack();
    }
    // The module may have created or replaced this handle, so the session keeps the current one
    // for its next run, after a failure too.
    session_.parametersHandle_ = record_.parameters;
    record_.inData = record_.outData = record_.maskData = nullptr;
    return result;
}

// Replaces the descriptor in the slot with a flattened copy of the given one. The slot is null
// until the copy is complete, so an exception on the way leaves no stale pointer there.
void FilterRun::HandInDescriptor(const Descriptor& descriptor) {
    HostMemory& m = session_.memory_;
    HostHandle& slot = descriptorParameters_.descriptor;
    if (slot && (slot == handedIn_ || slot == written_) && m.IsHandle(slot)) m.DisposeHandle(slot);
    slot = nullptr;
    const std::vector<unsigned char> bytes = Flatten(descriptor);
    void* h = m.NewHandle(static_cast<int64_t>(bytes.size()), /*hostInternal=*/true);
    if (!h) throw std::bad_alloc();
    std::memcpy(m.HandleData(h), bytes.data(), bytes.size());
    slot = handedIn_ = static_cast<HostHandle>(h);
}

// Yields a descriptor only if the slot holds the written_ handle; a handed-in one left in place
// gives nullopt. The handle is freed whatever Unflatten returns, so a second call finds nothing.
std::optional<Descriptor> FilterRun::TakeRecordedDescriptor() {
    HostMemory& m = session_.memory_;
    HostHandle& slot = descriptorParameters_.descriptor;
    if (!slot || slot != written_ || !m.IsHandle(slot)) return std::nullopt;
    std::optional<Descriptor> d = Unflatten(m.HandleData(slot), static_cast<size_t>(m.HandleSize(slot)));
    m.DisposeHandle(slot);
    slot = written_ = nullptr;
    return d;
}
}  // namespace host_core
