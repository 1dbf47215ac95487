// The host driving a real module file (the test module): tiles and write-back, memory accounting and the
// limit, cancellation and progress, scripting descriptors, the registry, the state kept between runs, the
// phase driver's bounds, the services' answers to bad arguments, and the loader's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "host/core/host_session.h"
#include "host/core/module_loader.h"
#include "tests/host/test_module_api.h"

namespace host_core {
namespace {

namespace fs = std::filesystem;

// Gives each test a freshly loaded session, and with it no module state from an earlier run. The
// module is steered and observed through two extra exported functions: Configure before a run sets
// what it will do, and Report afterwards tells what it saw.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override { session_ = NewSession(); }

    // Also points configure_ and getReport_ at the module of the session just loaded. A test that
    // loads further sessions should call Configure after this, so that the settings reach the
    // module it is about to run.
    std::unique_ptr<HostSession> NewSession() {
        std::string error;
        auto s = HostSession::Load(TM_HOST_TEST_MODULE, &error);
        EXPECT_TRUE(s) << error;
        if (s) {
            // Symbol returns an untyped address, so the cast must agree with the signature that
            // the module really exports.
            configure_ =
                reinterpret_cast<TestModuleConfigureProc>(s->module()->Symbol(TEST_MODULE_CONFIGURE));
            getReport_ =
                reinterpret_cast<TestModuleGetReportProc>(s->module()->Symbol(TEST_MODULE_GET_REPORT));
        }
        return s;
    }
    void Configure(const TestModuleConfig& c) { configure_(&c); }
    TestModuleReport Report() const {
        TestModuleReport r;
        getReport_(&r);
        return r;
    }

    std::unique_ptr<HostSession> session_;
    TestModuleConfigureProc configure_ = nullptr;
    TestModuleGetReportProc getReport_ = nullptr;
};

// A value for every sample that tells where it came from.
double Pattern(int depth, int x, int y, int p) {
    // The integer patterns stay below 100 and 16000, so a gain of 0.5 and an offset of 3 never
    // reach a limit that could hide a wrong sample. At depth 8, sample (1, 1, 1) is 7 + 13 + 29 =
    // 49. For floats, x counts in ones, y in thousandths and the plane in hundreds.
    switch (depth) {
        case 8:
            return (x * 7 + y * 13 + p * 29) % 100;
        case 16:
            return (x * 31 + y * 17 + p * 1009) % 16000;
        default:
            return x + y * 0.001 + p * 100.0 + 0.25;
    }
}

// The mode follows the colour planes only. Four or five planes still give an RGB mode with extra
// planes, where passing 4 to ModeForPlanes would ask for CMYK and get -1 at 32 bits.
Document PatternDocument(int w, int h, int planes, int depth) {
    Document d(w, h, planes, depth, ModeForPlanes(planes >= 3 ? 3 : 1, depth));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int p = 0; p < planes; ++p) d.Set(x, y, p, Pattern(depth, x, y, p));
    return d;
}

// What the test module makes of a sample (in * gain + offset, limited for integer depths).
double Expected(int depth, double in, double gain, double offset) {
    // The order matters: integer depths are limited first and then lose their fraction, while
    // floats are rounded to single precision once, at the end. At depth 8, 49 * 0.5 + 3 = 27.5 is
    // expected as 27.
    double v = in * gain + offset;
    if (depth == 8) v = std::clamp(v, 0.0, 255.0);
    if (depth == 16) v = std::clamp(v, 0.0, 32768.0);
    if (depth == 32) return static_cast<float>(v);
    return std::trunc(v);
}

// Runs the module over varied depths, planes, tile heights and rectangles, then compares every
// sample of the document. Samples inside the request must hold the computed value, and those
// outside must be exactly as before.
TEST_F(SessionTest, TilesCarryTheRequestedPlanesAndRectanglesAndComeBack) {
    struct Case {
        // lo and hi are the first and last plane requested, both included. tileRows of 0 asks for
        // the whole rectangle as one tile, and inContinue moves the tile work from Start to
        // Continue. Rectangles are top, left, bottom, right, with bottom and right excluded.
        int depth, planes, lo, hi, tileRows, use32, inContinue;
        std::optional<Rect32> filter;
        bool overInput = false;  // RunOptions::outputOverInput
    };
    const Case cases[] = {
        {32, 3, 0, 2, 0, 1, 0, {}},
        {16, 4, 0, 2, 7, 0, 0, {}},                     // alpha plane untouched, 16-bit rectangles
        {8, 3, 1, 1, 1, 1, 1, {}},                      // one plane, a tile per Continue
        {32, 4, 0, 3, 5, 1, 1, Rect32{10, 3, 25, 40}},  // part of the document, all planes
        {16, 1, 0, 0, 0, 0, 0, Rect32{0, 41, 30, 43}},  // two columns at the right edge
        {32, 5, 2, 4, 4, 0, 0, Rect32{29, 0, 30, 43}},  // the last row only, upper planes
        // The output over the input: in the document itself, and in copies written back tile by tile.
        {32, 3, 0, 2, 0, 1, 0, {}, true},
        {32, 3, 0, 2, 4, 1, 1, {}, true},
        {16, 4, 0, 2, 7, 0, 1, {}, true},
        {32, 4, 0, 3, 5, 1, 1, Rect32{10, 3, 25, 40}, true},
    };
    const int w = 43, h = 30;
    const double gain = 0.5, offset = 3.0;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + " planes " + std::to_string(c.lo) + ".." +
                     std::to_string(c.hi) + " rows " + std::to_string(c.tileRows) +
                     (c.overInput ? " over the input" : ""));
        TestModuleConfig config;
        config.gain = gain;
        config.offset = offset;
        config.tileRows = c.tileRows;
        config.loPlane = int16_t(c.lo);
        config.hiPlane = int16_t(c.hi);
        config.use32Bit = c.use32;
        config.tilesInContinue = c.inContinue;
        Configure(config);
        Document doc = PatternDocument(w, h, c.planes, c.depth);
        RunOptions options;
        options.filterRect = c.filter;
        options.outputOverInput = c.overInput;
        const RunResult r = session_->Run(doc, options);
        ASSERT_TRUE(r.ok()) << r.message;

        const Rect32 f = c.filter.value_or(Rect32{0, 0, h, w});
        const int rows = c.tileRows > 0 ? c.tileRows : f.bottom - f.top;
        // Rounds up so that a shorter last tile counts: 30 rows in tiles of 7 give (30 + 6) / 7 =
        // 5 tiles, the last one with 2 rows.
        const int tiles = (f.bottom - f.top + rows - 1) / rows;
        const TestModuleReport report = Report();
        EXPECT_EQ(report.tiles, tiles);
        EXPECT_EQ(report.prefillMismatches, 0);  // outData starts as the document
        // When the tiles are done in Start, Continue is still called once, to learn that there is
        // nothing left. Otherwise there is one call per tile.
        EXPECT_EQ(r.continueCalls, c.inContinue ? tiles : 1);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int p = 0; p < c.planes; ++p) {
                    const bool inside =
                        y >= f.top && y < f.bottom && x >= f.left && x < f.right && p >= c.lo && p <= c.hi;
                    const double raw = Pattern(c.depth, x, y, p);
                    // Steps of 0.001 are not exact in single precision, so the expected value has
                    // to start from the rounded sample the module really received.
                    const double in = c.depth == 32 ? double(static_cast<float>(raw)) : raw;  // as stored
                    const double want = inside ? Expected(c.depth, in, gain, offset) : in;
                    // Only the first five differences are printed; a systematic error would
                    // otherwise report thousands of samples.
                    if (doc.Get(x, y, p) != want && ++wrong <= 5)
                        ADD_FAILURE() << "sample " << x << "," << y << "," << p << ": " << doc.Get(x, y, p)
                                      << " instead of " << want;
                }
        // Checked per case, so a buffer left behind is blamed on the case that caused it.
        EXPECT_EQ(session_->memory().Stats().bufferCount, 0);
    }
    EXPECT_EQ(session_->serviceStats().invalidCalls, 0);
}

// Requests the hook makes at Start, with the status advanceState must give.
struct TileRequest {
    // lo, hi and rate go into the record as they are. status is what advanceState must return, and
    // delivers tells whether inData must be non-null afterwards.
    Rect32 rect;
    int16_t lo, hi;
    Fixed16 rate;
    int16_t status;
    bool delivers;
};
// Shared through globals because the module takes the hook as a plain function pointer, which
// cannot carry captured data. The test fills gRequests before the run and reads gAnswers after it.
std::vector<TileRequest> gRequests;
std::vector<std::pair<int16_t, bool>> gAnswers;

// Runs inside the module's Start phase and plays the part of a module that makes several requests
// in a row. The output rectangle stays empty, so each request concerns the input tile alone and
// nothing is written back.
void RequestTilesHook(int16_t selector, void* record, int16_t* result) {
    if (selector != kSelectorStart) return;
    auto* r = static_cast<FilterRecord*>(record);
    // Tells the host to read the 32-bit rectangles; the requests below are not put into the 16-bit
    // ones.
    r->bigDocumentData->PluginUsing32BitCoordinates = 1;
    for (const TileRequest& q : gRequests) {
        r->bigDocumentData->inRect32 = q.rect;
        r->bigDocumentData->outRect32 = Rect32{0, 0, 0, 0};
        r->inLoPlane = q.lo;
        r->inHiPlane = q.hi;
        r->inputRate = q.rate;
        const int16_t status = r->advanceState();
        // inData is read after each call, since the host replaces it. The empty request that
        // follows the first delivered tile thus proves that an old pointer is cleared and not left
        // standing.
        gAnswers.push_back({status, r->inData != nullptr});
    }
    // Leaves the record without a pending rectangle or an odd rate when the phase returns.
    r->bigDocumentData->inRect32 = Rect32{0, 0, 0, 0};
    r->inputRate = TM_FIXED_ONE;
    *result = kResultUserCancelled;  // stop here
}

TEST_F(SessionTest, RefusesTileRequestsOutsideTheDocument) {
    const Fixed16 one = TM_FIXED_ONE;
    // The document is 20 wide and 10 high, so {0, 0, 10, 20} fits exactly, and the refused
    // rectangles go one row or column beyond an edge. Empty rectangles are valid requests with no
    // data, which is different from an error.
    gRequests = {
        {{0, 0, 10, 20}, 0, 2, one, kResultOk, true},
        {{0, 0, 0, 0}, 0, 2, one, kResultOk, false},  // empty: nothing delivered
        {{5, 5, 5, 9}, 0, 2, one, kResultOk, false},  // zero height
        {{0, 0, 10, 21}, 0, 2, one, kResultBadParameters, false},
        {{0, 0, 11, 20}, 0, 2, one, kResultBadParameters, false},
        {{-1, 0, 10, 20}, 0, 2, one, kResultBadParameters, false},
        {{0, -1, 10, 20}, 0, 2, one, kResultBadParameters, false},
        {{0, 0, 10, 20}, 0, 3, one, kResultBadParameters, false},  // plane 3 of a three-plane document
        {{0, 0, 10, 20}, 2, 1, one, kResultBadParameters, false},
        {{0, 0, 10, 20}, -1, 1, one, kResultBadParameters, false},
        {{0, 0, 10, 20}, 0, 2, 2 * one, kResultBadParameters, false},  // subsampling is not offered
    };
    // The answers are global, so leftovers from an earlier run in the same process would shift the
    // comparison by index.
    gAnswers.clear();
    TestModuleConfig config;
    config.phaseHook = &RequestTilesHook;
    Configure(config);
    Document doc = PatternDocument(20, 10, 3, 32);
    const RunResult r = session_->Run(doc);
    EXPECT_EQ(r.result, kResultUserCancelled);
    EXPECT_EQ(r.phase, Phase::kStart);
    // Stops before the loop if the hook did not answer every request, since gAnswers is indexed by
    // request number.
    ASSERT_EQ(gAnswers.size(), gRequests.size());
    for (size_t i = 0; i < gRequests.size(); ++i) {
        EXPECT_EQ(gAnswers[i].first, gRequests[i].status) << "request " << i;
        EXPECT_EQ(gAnswers[i].second, gRequests[i].delivers) << "request " << i;
    }
}

// Whole rows of every plane are handed over in place; any other tile is a copy (and the document is
// only changed once the phase returns).
std::vector<const void*> gInData;
// Collects only the addresses of the input tiles. The pointers are compared later but not
// followed, because a copied tile need not outlive the next request.
void RecordInDataHook(int16_t selector, void* record, int16_t* result) {
    if (selector != kSelectorStart) return;
    auto* r = static_cast<FilterRecord*>(record);
    r->bigDocumentData->PluginUsing32BitCoordinates = 1;
    for (const TileRequest& q : gRequests) {
        r->bigDocumentData->inRect32 = q.rect;
        r->bigDocumentData->outRect32 = Rect32{0, 0, 0, 0};
        r->inLoPlane = q.lo;
        r->inHiPlane = q.hi;
        r->inputRate = TM_FIXED_ONE;
        EXPECT_EQ(r->advanceState(), kResultOk);
        gInData.push_back(r->inData);
    }
    r->bigDocumentData->inRect32 = Rect32{0, 0, 0, 0};
    *result = kResultUserCancelled;
}

TEST_F(SessionTest, InputTilesOfWholeRowsPointIntoTheDocument) {
    // Three and four planes are both tried with the full plane range, so sharing the memory
    // depends on asking for all planes of the document, not on there being three.
    for (int planes : {3, 4}) {
        gRequests = {
            {{0, 0, 10, 20}, 0, int16_t(planes - 1), 0, kResultOk, true},  // the whole document
            {{3, 0, 7, 20}, 0, int16_t(planes - 1), 0, kResultOk, true},   // rows 3..6, whole width
            {{3, 0, 7, 19}, 0, int16_t(planes - 1), 0, kResultOk, true},   // not the whole width
            {{0, 0, 10, 20}, 0, 1, 0, kResultOk, true},                    // not every plane
        };
        gInData.clear();
        TestModuleConfig config;
        config.phaseHook = &RecordInDataHook;
        Configure(config);
        Document doc = PatternDocument(20, 10, planes, 32);
        // Taken before the run; the comparisons need the document to keep its storage throughout.
        const unsigned char* start = doc.data();
        const size_t rowBytes = doc.rowBytes();
        EXPECT_EQ(session_->Run(doc).result, kResultUserCancelled);
        ASSERT_EQ(gInData.size(), gRequests.size());
        EXPECT_EQ(gInData[0], start) << planes;
        // Row 3 starts three full rows in: with three float planes a row is 20 * 3 * 4 = 240
        // bytes, so the tile must point 720 bytes past the start.
        EXPECT_EQ(gInData[1], start + 3 * rowBytes) << planes;
        // The other two requests would need gaps between rows or samples, so they must point
        // anywhere but into the document's ten rows.
        for (size_t i = 2; i < gInData.size(); ++i) {
            const auto* p = static_cast<const unsigned char*>(gInData[i]);
            EXPECT_TRUE(p < start || p >= start + 10 * rowBytes) << planes << " request " << i;
        }
    }
}

// The output over the input takes no second tile: none at all when the input tile is the document itself,
// the one copy of the colour planes otherwise, whose result is written back beside the alpha plane.
TEST_F(SessionTest, OutputOverInputTakesNoSecondTile) {
    const int w = 40, h = 30;
    // The bytes of one float tile holding the three colour planes: 40 * 30 * 3 * 4 = 14400.
    const int64_t picture = int64_t{w} * h * 3 * 4;
    const struct {
        int planes;
        bool overInput;
        int64_t tileBytes;
    } cases[] = {{3, true, 0}, {3, false, picture}, {4, true, picture}, {4, false, 2 * picture}};
    // With three planes the input is the document itself, so only a separate output costs a tile.
    // With four planes the colour planes must be copied out first: one tile if the output shares
    // it, two (28800 bytes) if not.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + " planes" + (c.overInput ? ", output over the input" : ""));
        // The peak covers the whole life of a session, so a larger earlier case would hide the
        // figure of a smaller one. A new session starts it from zero.
        std::unique_ptr<HostSession> session = NewSession();
        ASSERT_TRUE(session);
        TestModuleConfig config;
        config.gain = 2.0;
        Configure(config);
        Document doc = PatternDocument(w, h, c.planes, 32);
        RunOptions options;
        options.outputOverInput = c.overInput;
        const RunResult r = session->Run(doc, options);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(session->serviceStats().peakTileBytes, c.tileBytes);
        // Even when input and output share memory, the output must start with the document's
        // samples.
        EXPECT_EQ(Report().prefillMismatches, 0);
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int p = 0; p < c.planes; ++p) {
                    const double in = static_cast<float>(Pattern(32, x, y, p));
                    // The module changes the first three planes; the fourth must come through the
                    // write-back unchanged.
                    const double want = p < 3 ? Expected(32, in, 2.0, 0.0) : in;
                    if (doc.Get(x, y, p) != want) ++wrong;
                }
        EXPECT_EQ(wrong, 0);
    }
}

// Builds the record without calling any phase, so the values seen are those the host fills in and
// not something the module changed.
TEST_F(SessionTest, TheRecordDescribesTheDocumentAndTheOffer) {
    Configure(TestModuleConfig{});
    Document doc = PatternDocument(40000, 2, 4, 16);  // wider than the 16-bit rectangles reach
    // Only the address is used, to see that the caller's window pointer arrives unchanged.
    int window = 0;
    Descriptor script;
    script.PutInteger(TEST_KEY_ROWS, 1);
    RunOptions options;
    options.playInfo = kPlayDisplay;
    options.parentWindow = &window;
    options.filterRect = Rect32{0, 100, 2, 39000};
    FilterRun run(*session_, doc, options);
    // Puts the script into the record, so that the descriptor handle can be checked below.
    run.HandInDescriptor(script);
    const FilterRecord& r = run.record();
    EXPECT_EQ(r.imageMode, kModeRGB48);
    EXPECT_EQ(r.depth, 16);
    EXPECT_EQ(r.planes, 4);
    // The 16-bit fields saturate at 32767 instead of wrapping, where 40000 would become negative.
    // The true width is in the 32-bit fields, which a module must use for large documents.
    EXPECT_EQ(r.imageSize.h, 32767);
    EXPECT_EQ(r.imageSize.v, 2);
    EXPECT_EQ(r.bigDocumentData->imageSize32.h, 40000);
    EXPECT_EQ(r.bigDocumentData->imageSize32.v, 2);
    EXPECT_EQ(r.bigDocumentData->filterRect32.right, 39000);
    EXPECT_EQ(r.filterRect.left, 100);
    EXPECT_EQ(r.filterRect.right, 32767);
    EXPECT_EQ(r.inputRate, TM_FIXED_ONE);
    EXPECT_EQ(r.platformData->parentWindow, &window);
    ASSERT_NE(r.descriptorParameters, nullptr);
    EXPECT_EQ(r.descriptorParameters->playInfo, kPlayDisplay);
    EXPECT_NE(r.descriptorParameters->descriptor, nullptr);
    EXPECT_NE(r.sSPBasic, nullptr);
    const HostHandle parameters = r.parameters;  // by value: the packed field may be misaligned
    EXPECT_EQ(parameters, nullptr);              // no module state yet
    // No tile has been asked for yet, so the three request rectangles start with zero height.
    for (Rect16 rect : {r.inRect, r.outRect, r.maskRect}) EXPECT_EQ(rect.bottom - rect.top, 0);

    RunOptions bare;
    // A host may lack these services, and it shows that with null pointers; a module has to test
    // them before use. Without the 32-bit rectangles the full width of 40000 is offered as 32767.
    bare.scripting = bare.basicSuite = bare.bigDocument = false;
    FilterRun plain(*session_, doc, bare);
    EXPECT_EQ(plain.record().descriptorParameters, nullptr);
    EXPECT_EQ(plain.record().sSPBasic, nullptr);
    EXPECT_EQ(plain.record().bigDocumentData, nullptr);
    EXPECT_EQ(plain.record().filterRect.right, 32767);
}

// A host that spaces its rows: tiles keep their samples, the bytes between rows hold the marker, and the
// host counts what a module writes there instead of copying it into the document.
TEST_F(SessionTest, PaddedRowsAreDeliveredApartAndTheirGapsWatched) {
    struct Seen {
        int32_t inRowBytes, outRowBytes, columnBytes, planeBytes;
        bool markersIntact, samplesInPlace;
    };
    // Static, because a lambda without captures is needed to convert to the hook's function
    // pointer type, and such a lambda can still use a static local.
    static Seen seen;
    TestModuleConfig config;
    config.phaseHook = [](int16_t selector, void* record, int16_t* result) {
        if (selector != kSelectorStart) return;
        auto* r = static_cast<FilterRecord*>(record);
        // The 16-bit rectangles are used because this run switches off the 32-bit ones, which
        // leaves bigDocumentData null.
        r->inRect = r->outRect = r->filterRect;
        r->inLoPlane = r->outLoPlane = 0;
        // Planes 0 to 2 of a four-plane document cannot be shared in place, so the tiles are
        // copies whose row spacing the host is free to choose.
        r->inHiPlane = r->outHiPlane = 2;
        // Cleared first, so that a refused request leaves zeroes behind and the checks after the
        // run fail instead of seeing old values.
        seen = {};
        if (r->advanceState() != kResultOk) return;
        seen = {r->inRowBytes, r->outRowBytes, r->inColumnBytes, r->inPlaneBytes, true, true};
        const auto* in = static_cast<const unsigned char*>(r->inData);
        // The bytes of samples in a row: 5 pixels * 3 planes * 2 bytes = 30. With a padding of 10
        // the rows start 40 bytes apart, and bytes 30 to 39 hold the marker 0xA5.
        const int32_t row = 5 * 3 * 2;
        for (int32_t y = 0; y < 3; ++y) {
            for (int32_t i = row; i < r->inRowBytes; ++i)
                seen.markersIntact = seen.markersIntact && in[y * r->inRowBytes + i] == 0xA5;
            const auto* first = reinterpret_cast<const uint16_t*>(in + y * r->inRowBytes);
            seen.samplesInPlace = seen.samplesInPlace && first[0] == Pattern(16, 0, y, 0);
        }
        auto* out = static_cast<unsigned char*>(r->outData);
        // Byte 40 + 30 + 3 = 73 lies in the gap after row 1. It must be counted once and must not
        // change any sample.
        out[r->outRowBytes + row + 3] = 0;                                // a gap byte of row 1
        reinterpret_cast<uint16_t*>(out + 2 * r->outRowBytes)[0] = 1234;  // sample 0 of row 2
        *result = kResultUserCancelled;
    };
    Configure(config);
    Document doc = PatternDocument(5, 3, 4, 16);
    RunOptions options;
    options.rowPadding = 10;
    options.bigDocument = false;
    const RunResult r = session_->Run(doc, options);
    EXPECT_EQ(r.result, kResultUserCancelled);
    EXPECT_EQ(seen.inRowBytes, 5 * 3 * 2 + 10);
    EXPECT_EQ(seen.outRowBytes, 5 * 3 * 2 + 10);
    EXPECT_EQ(seen.columnBytes, 3 * 2);
    EXPECT_EQ(seen.planeBytes, 2);
    EXPECT_TRUE(seen.markersIntact);
    EXPECT_TRUE(seen.samplesInPlace);
    EXPECT_EQ(session_->serviceStats().paddingBytesChanged, 1);
    // The tile is written back although the phase ended with a cancellation: changes a module made
    // to a delivered output tile reach the document in either case.
    EXPECT_EQ(doc.Get(0, 2, 0), 1234);
    EXPECT_EQ(doc.Get(0, 1, 0), Pattern(16, 0, 1, 0));
    EXPECT_EQ(doc.Get(0, 1, 3), Pattern(16, 0, 1, 3));  // the plane outside the request
}

// The filter rectangle is passed on as the caller gave it, without clipping to the document. The
// error comes only when the module asks for a tile of that size, in Start.
TEST_F(SessionTest, FilterRectangleBeyondTheDocumentIsOfferedButNotDelivered) {
    TestModuleConfig config;  // asks for the whole filter rectangle
    Configure(config);
    Document doc = PatternDocument(8, 8, 3, 16);
    RunOptions options;
    options.filterRect = Rect32{0, 0, 2000000, 2000000};
    FilterRun run(*session_, doc, options);
    // The phases are called by hand in their normal order, to look at the record between Prepare
    // and Start.
    ASSERT_EQ(run.Call(kSelectorParameters), kResultOk);
    ASSERT_EQ(run.Call(kSelectorPrepare), kResultOk);
    EXPECT_EQ(run.record().bigDocumentData->filterRect32.right, 2000000);
    EXPECT_EQ(run.record().filterRect.right, 32767);  // the 16-bit rectangle saturates
    EXPECT_EQ(run.record().imageSize.h, 8);
    EXPECT_EQ(run.Call(kSelectorStart), kResultBadParameters);
}

TEST_F(SessionTest, MemoryLimitMakesAllocationsFailWithNothingLeftBehind) {
    TestModuleConfig config;
    config.bufferCount = 2;
    config.bufferBytes = 1 << 20;
    Configure(config);
    Document doc = PatternDocument(16, 16, 3, 32);
    const Document before = doc;
    // 1.5 MiB leaves room for the first buffer of 1 MiB but not for the second, so the module
    // fails halfway and has to release what it already holds.
    session_->memory().SetLimit((1 << 20) + (1 << 19));
    RunResult r = session_->Run(doc);
    EXPECT_EQ(r.result, kResultOutOfMemory);
    EXPECT_EQ(r.phase, Phase::kStart);
    EXPECT_NE(r.message.find("not enough memory"), std::string::npos) << r.message;
    EXPECT_EQ(Report().lockFailures, 1);
    EXPECT_EQ(session_->memory().Stats().bufferCount, 0);
    EXPECT_EQ(session_->memory().Stats().handleCount, 2);  // the parameters and the data slot
    EXPECT_EQ(doc.sizeBytes(), before.sizeBytes());
    EXPECT_EQ(0, std::memcmp(doc.data(), before.data(), doc.sizeBytes()));
    // A failed Start ends the run; Finish is not called, so a module cannot leave its cleanup to
    // Finish.
    EXPECT_EQ(std::count(r.phases.begin(), r.phases.end(), Phase::kFinish), 0);

    // The same session must work again once there is room, which shows that the failure left no
    // bad state. Two buffers of 1 MiB held together account for the peak.
    session_->memory().SetLimit(3 << 20);
    r = session_->Run(doc);
    EXPECT_TRUE(r.ok()) << r.message;
    EXPECT_GE(session_->memory().Stats().peakBufferBytes, 2 << 20);
}

TEST_F(SessionTest, EveryAllocationCanBeMadeToFail) {
    TestModuleConfig config;
    config.bufferCount = 3;
    config.bufferBytes = 4096;
    config.handleBytes = 100;
    Configure(config);
    int failures = 0;
    // Fails the first allocation, then the second, and so on, until a run makes fewer than n
    // allocations. The bound of 50 only keeps the loop finite.
    for (int n = 1; n < 50; ++n) {
        // A new session is needed because the module's state survives a run: its handles would
        // already exist, and those allocations would not be met again.
        auto s = NewSession();
        Configure(config);
        s->memory().FailNthAllocation(n);
        Document doc = PatternDocument(12, 12, 3, 32);
        const RunResult r = s->Run(doc);
        // Reaching n is the proof that the failure was really triggered. If the count stays below
        // n, the run had no failure in it and must succeed, which ends the loop.
        const bool injected = s->memory().allocationsSinceArm() >= n;
        if (!injected) {
            EXPECT_TRUE(r.ok()) << r.message;
            break;
        }
        ++failures;
        // The recorded descriptor's handle at Finish is the last allocation; the module ignores its failure.
        if (r.ok()) {
            // If the run still succeeds, only the recording at the end was lost, so no descriptor
            // may be reported.
            EXPECT_FALSE(r.descriptor) << "n=" << n;
        } else {
            EXPECT_EQ(r.result, kResultOutOfMemory) << "n=" << n;
        }
        const MemoryStats m = s->memory().Stats();
        EXPECT_EQ(m.bufferCount, 0) << "n=" << n;
        // At most the parameters and the data slot, which belong to the module's state, may
        // remain.
        EXPECT_LE(m.handleCount, 2) << "n=" << n;
        EXPECT_EQ(m.failedAllocations, 1) << "n=" << n;
    }
    // Parameters, data slot, three buffers, the extra handle, the recorded descriptor.
    EXPECT_EQ(failures, 7);
}

TEST_F(SessionTest, OffersItsSpaceAsMaxSpaceAndThroughTheBufferProcs) {
    static int32_t maxSpace, space;
    TestModuleConfig config;
    config.phaseHook = [](int16_t selector, void* record, int16_t*) {
        // Both figures are taken in the same phase, so they describe the same amount of live
        // memory.
        if (selector != kSelectorPrepare) return;
        auto* r = static_cast<FilterRecord*>(record);
        maxSpace = r->maxSpace;
        space = r->bufferProcs->spaceProc();
    };
    Configure(config);
    Document doc = PatternDocument(4, 4, 3, 32);
    ASSERT_TRUE(session_->Run(doc).ok());
    // With no limit set and no option given, the host offers 1 GiB.
    EXPECT_EQ(maxSpace, 1 << 30);
    EXPECT_EQ(space, 1 << 30);
    session_->memory().SetLimit(10 << 20);
    ASSERT_TRUE(session_->Run(doc).ok());
    // Measured after the run, yet it equals what was live in Prepare: the handles of the first run
    // are kept, and this configuration allocates no buffers of its own.
    const int64_t live = session_->memory().Stats().liveBytes();
    EXPECT_EQ(maxSpace, (10 << 20) - live);
    EXPECT_EQ(space, (10 << 20) - live);
    RunOptions options;
    // An explicit value replaces the computed one, even with a limit in force.
    options.maxSpace = 123456;
    ASSERT_TRUE(session_->Run(doc, options).ok());
    EXPECT_EQ(maxSpace, 123456);
}

TEST_F(SessionTest, AbortAndProgressReachTheCaller) {
    TestModuleConfig config;
    config.tileRows = 4;
    config.checkAbort = 1;
    config.reportProgress = 1;
    config.bufferCount = 1;
    config.bufferBytes = 1000;
    Configure(config);
    // Pairs of tiles done and tiles in total. The 20 rows in tiles of 4 make the total 5.
    std::vector<std::pair<int32_t, int32_t>> progress;
    session_->SetProgressHook([&](int32_t done, int32_t total) { progress.push_back({done, total}); });
    int checks = 0;
    // The third check asks to stop. The module reports progress before it checks, so tile 3 is
    // done and reported as (3, 5) before the run ends.
    session_->SetAbortHook([&] { return ++checks == 3; });
    Document doc = PatternDocument(10, 20, 3, 32);
    RunResult r = session_->Run(doc);
    EXPECT_TRUE(r.cancelled());
    EXPECT_EQ(r.phase, Phase::kStart);
    EXPECT_EQ(r.message, "cancelled (-128, in Start)");
    EXPECT_EQ(Report().tiles, 3);
    EXPECT_EQ(progress, (std::vector<std::pair<int32_t, int32_t>>{{1, 5}, {2, 5}, {3, 5}}));
    // The module's own buffer must be released on the way out of a cancelled run too.
    EXPECT_EQ(session_->memory().Stats().bufferCount, 0);
    EXPECT_EQ(session_->serviceStats().lastProgressDone, 3);

    // The flag a signal handler sets cancels at the first check.
    std::atomic<bool> interrupted{true};
    // An empty function removes the hook, so the next cancellation can only come from the flag.
    session_->SetAbortHook({});
    // The session is given the address, not the value. The flag must therefore outlive the runs,
    // and clearing it below is enough to let the next run finish.
    session_->SetAbortFlag(&interrupted);
    r = session_->Run(doc);
    EXPECT_TRUE(r.cancelled());
    EXPECT_EQ(Report().tiles, 1);
    interrupted = false;
    progress.clear();
    r = session_->Run(doc);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(progress.back(), (std::pair<int32_t, int32_t>{5, 5}));
}

// Covers both directions: a run records its settings as a descriptor in Finish, and a second run
// given that descriptor uses it in Start.
TEST_F(SessionTest, ScriptDescriptorRoundTripsThroughFinishAndStart) {
    TestModuleConfig config;
    config.gain = 2.0;
    config.offset = 0.125;
    config.tileRows = 3;
    Configure(config);
    Document doc = PatternDocument(6, 6, 3, 32);
    const int64_t handlesBefore = session_->memory().Stats().handleCount;
    RunResult r = session_->Run(doc);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_TRUE(r.descriptor);
    Descriptor expected;
    expected.PutFloat(TEST_KEY_GAIN, 2.0);
    expected.PutFloat(TEST_KEY_OFFSET, 0.125);
    expected.PutInteger(TEST_KEY_ROWS, 3);
    EXPECT_EQ(*r.descriptor, expected);
    EXPECT_EQ(r.recordInfo, kRecordDontDisplay);
    // The two handles that remain are the parameters and the data slot. The host has copied the
    // recorded descriptor into the result and released its handle.
    EXPECT_EQ(session_->memory().Stats().handleCount, handlesBefore + 2);  // no descriptor handle left

    // Replayed with other defaults: the descriptor decides.
    config.gain = 1.0;
    config.offset = 0.0;
    config.tileRows = 0;
    Configure(config);
    RunOptions options;
    // The module is now configured with gain 1, offset 0 and no tile height, so results matching
    // 2, 0.125 and 3 can only come from the descriptor.
    options.scriptDescriptor = *r.descriptor;
    Document doc2 = PatternDocument(6, 6, 3, 32);
    r = session_->Run(doc2, options);
    ASSERT_TRUE(r.ok()) << r.message;
    const TestModuleReport report = Report();
    EXPECT_EQ(report.gotReadToken, 1);
    EXPECT_EQ(report.keyCount, 3);
    EXPECT_EQ(report.closeStatus, kResultOk);
    // As hosts do, every expected key delivered is marked as the null type in the module's own list.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(report.keyListAfter[i], TM_TYPE_NULL) << i;
    // The slot behind the three keys is still zero: the host marks the keys it delivered and does
    // not write past them.
    EXPECT_EQ(report.keyListAfter[3], 0u);
    EXPECT_EQ(report.gainUsed, 2.0);
    EXPECT_EQ(report.rowsUsed, 3);
    // The descriptor's 3 rows per tile split the 6 rows in two; the configured 0 would have made a
    // single tile.
    EXPECT_EQ(report.tiles, 2);
    // The sample is rounded to float when stored, then computed in double and rounded once more.
    // Doing the whole sum in float could differ in the last bit.
    EXPECT_EQ(doc2.At32(5, 5, 1),
              static_cast<float>(double(static_cast<float>(Pattern(32, 5, 5, 1))) * 2.0 + 0.125));
    EXPECT_EQ(session_->memory().Stats().handleCount, handlesBefore + 2);
    const ServiceStats s = session_->serviceStats();
    EXPECT_EQ(s.readTokensOpen + s.writeTokensOpen, 0);
}

TEST_F(SessionTest, ReadProcsReportWhatTheDescriptorLacks) {
    const DescriptorKey foreign = Key("xxxx");
    // types and getStatus hold one element per key in the order of delivery, which is the order of
    // the descriptor. closeStatus is the verdict on the whole pass, and gain is the value the
    // module ends up using.
    struct Case {
        const char* name;
        Descriptor descriptor;
        std::vector<DescriptorType> types;
        std::vector<int16_t> getStatus;
        int16_t closeStatus;
        double gain;
    };
    Descriptor full, wrongType, missing, withForeign, empty;
    full.PutFloat(TEST_KEY_GAIN, 4.0);
    full.PutFloat(TEST_KEY_OFFSET, 1.0);
    full.PutInteger(TEST_KEY_ROWS, 2);
    wrongType.PutInteger(TEST_KEY_GAIN, 4);
    wrongType.PutFloat(TEST_KEY_OFFSET, 1.0);
    wrongType.PutInteger(TEST_KEY_ROWS, 2);
    missing.PutFloat(TEST_KEY_GAIN, 4.0);
    missing.PutInteger(TEST_KEY_ROWS, 2);
    withForeign.PutInteger(foreign, 9);
    withForeign.PutFloat(TEST_KEY_GAIN, 4.0);
    withForeign.PutFloat(TEST_KEY_OFFSET, 1.0);
    withForeign.PutInteger(TEST_KEY_ROWS, 2);
    const DescriptorType I = TM_TYPE_INTEGER, F = TM_TYPE_FLOAT;
    // A wrong type shows when the value is read, and again on closing. An absent key shows only on
    // closing. A foreign key is delivered like the others and does no harm. Where the gain could
    // not be read, the module keeps its default of 1.0.
    const Case cases[] = {
        {"full", full, {F, F, I}, {0, 0, 0}, kResultOk, 4.0},
        {"gain as integer", wrongType, {I, F, I}, {kResultBadParameters, 0, 0}, kResultBadParameters, 1.0},
        {"no offset", missing, {F, I}, {0, 0}, kResultMissingParameter, 4.0},
        {"foreign key first", withForeign, {I, F, F, I}, {0, 0, 0, 0}, kResultOk, 4.0},
        {"empty", empty, {}, {}, kResultMissingParameter, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestModuleConfig config;
        Configure(config);
        RunOptions options;
        options.scriptDescriptor = c.descriptor;
        Document doc = PatternDocument(4, 4, 3, 32);
        const int64_t handlesBefore = session_->memory().Stats().handleCount;
        const RunResult r = session_->Run(doc, options);
        ASSERT_TRUE(r.ok()) << r.message;
        const TestModuleReport report = Report();
        // Checked first because the loop indexes the expected lists with the module's count.
        ASSERT_EQ(report.keyCount, static_cast<int>(c.types.size()));
        for (int i = 0; i < report.keyCount; ++i) {
            EXPECT_EQ(report.keys[i], c.descriptor.entries()[i].key);
            EXPECT_EQ(report.types[i], c.types[i]);
            EXPECT_EQ(report.getStatus[i], c.getStatus[i]);
        }
        EXPECT_EQ(report.closeStatus, c.closeStatus);
        EXPECT_EQ(report.gainUsed, c.gain);
        // The first case starts without module state and ends with its two handles; later cases
        // start with two and must stay there, so no descriptor handle may pile up.
        EXPECT_EQ(session_->memory().Stats().handleCount, std::max<int64_t>(handlesBefore, 2));
    }
}

TEST_F(SessionTest, DescriptorTheModuleIgnoresIsDisposedOfByTheHost) {
    TestModuleConfig config;
    // The module does not touch the descriptor it is offered, so the handle is still the host's to
    // release. The count of 2 below shows that it did.
    config.useScripting = 0;
    Configure(config);
    Descriptor d;
    d.PutFloat(TEST_KEY_GAIN, 3.0);
    RunOptions options;
    options.scriptDescriptor = d;
    Document doc = PatternDocument(4, 4, 3, 32);
    const RunResult r = session_->Run(doc, options);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_FALSE(r.descriptor);  // nothing recorded: the handed-in descriptor is not "returned"
    EXPECT_EQ(session_->memory().Stats().handleCount, 2);

    // A host without scripting offers no descriptor parameters at all.
    config.useScripting = 1;
    Configure(config);
    // options still holds the script descriptor, but without scripting there is no way to pass it
    // on, and the module gets no read token.
    options.scripting = false;
    const RunResult r2 = session_->Run(doc, options);
    ASSERT_TRUE(r2.ok());
    EXPECT_FALSE(r2.descriptor);
    EXPECT_EQ(Report().gotReadToken, 0);
}

TEST_F(SessionTest, RegistryKeepsLastUsedValuesAcrossSessionsWhenPersistent) {
    std::random_device rd;
    // A random suffix keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("tm_session_registry_" + std::to_string(rd()));
    const fs::path state = dir / "registry.json";
    for (int persistent : {1, 0}) {
        SCOPED_TRACE(persistent ? "persistent" : "not persistent");
        // Removes the file of the previous pass, so the second pass cannot find the entry stored
        // as persistent in the first.
        fs::remove_all(dir);
        {
            auto s = NewSession();
            // A missing file is an ordinary first start with an empty registry; the path is still
            // remembered for storing.
            EXPECT_EQ(s->registry().Open(state).status, RegistryLoad::kMissing);
            TestModuleConfig config;
            config.useRegistry = 1;
            config.persistent = persistent;
            config.gain = 3.0;
            Configure(config);
            Document doc = PatternDocument(4, 4, 3, 32);
            ASSERT_TRUE(s->Run(doc).ok());
            // The first run finds nothing, uses the configured gain of 3.0 and stores it.
            EXPECT_EQ(Report().registryFound, 0);
            EXPECT_EQ(Report().registryStoreStatus, 0);
            // The same session finds the entry whether or not it is persistent.
            config.gain = 1.0;
            Configure(config);
            ASSERT_TRUE(s->Run(doc).ok());
            EXPECT_EQ(Report().registryFound, 1);
            // The configured gain is 1.0 by now, so 3.0 must come from the stored entry.
            EXPECT_EQ(Report().gainUsed, 3.0);
            const ServiceStats st = s->serviceStats();
            // Suites acquired and action descriptors made during a run must be given back by its
            // end.
            EXPECT_EQ(st.suitesHeld, 0);
            EXPECT_EQ(st.actionDescriptorsLive, 0);
        }
        // The inner block has ended the first session by now, so what this one finds was read from
        // the file and not from shared memory.
        auto s = NewSession();
        s->registry().Open(state);
        TestModuleConfig config;
        config.useRegistry = 1;
        config.gain = 1.0;
        Configure(config);
        Document doc = PatternDocument(4, 4, 3, 32);
        ASSERT_TRUE(s->Run(doc).ok());
        EXPECT_EQ(Report().registryFound, persistent);
        // Only an entry stored as persistent gets through the file; otherwise the module falls
        // back to the configured 1.0.
        EXPECT_EQ(Report().gainUsed, persistent ? 3.0 : 1.0);
    }
    fs::remove_all(dir);

    // A host without the basic suite: the module's load reports it and the run goes on.
    TestModuleConfig config;
    config.useRegistry = 1;
    Configure(config);
    RunOptions options;
    options.basicSuite = false;
    Document doc = PatternDocument(4, 4, 3, 32);
    ASSERT_TRUE(session_->Run(doc, options).ok());
    // The module gets at the registry through the basic suite, so without it loading reports that
    // suites are unavailable, and the run still succeeds.
    EXPECT_EQ(Report().registryLoadStatus, kResultSuitesUnavailable);
}

TEST_F(SessionTest, ParametersAndDataSlotLiveAsLongAsTheModuleState) {
    TestModuleConfig config;
    Configure(config);
    Document doc = PatternDocument(4, 4, 3, 32);
    ASSERT_TRUE(session_->Run(doc).ok());
    const HostHandle parameters = session_->parametersHandle();
    const intptr_t data = session_->dataSlot();
    ASSERT_NE(parameters, nullptr);
    ASSERT_NE(data, 0);
    RunOptions replay;
    // Skips the Parameters phase, as when a filter is repeated with its last settings. The module
    // then depends on the handle kept from the run before.
    replay.callParameters = false;
    ASSERT_TRUE(session_->Run(doc, replay).ok());
    // One counter lives in the parameters handle and the other in the data slot, so both showing 2
    // proves that both blocks were kept, not made anew.
    EXPECT_EQ(Report().runs, 2);
    EXPECT_EQ(Report().dataRuns, 2);
    EXPECT_EQ(session_->parametersHandle(), parameters);
    EXPECT_EQ(session_->dataSlot(), data);
    EXPECT_EQ(session_->ParametersBytes().size(), session_->memory().HandleSize(parameters));

    // Releases both handles, so the next run begins like the first and the counters restart at 1.
    session_->ResetModuleState();
    EXPECT_EQ(session_->memory().Stats().handleCount, 0);
    ASSERT_TRUE(session_->Run(doc).ok());
    EXPECT_EQ(Report().runs, 1);
    EXPECT_EQ(Report().dataRuns, 1);
}

TEST_F(SessionTest, ContinueIsBoundedForAModuleThatNeverFinishes) {
    TestModuleConfig config;
    config.neverFinish = 1;
    Configure(config);
    Document doc = PatternDocument(4, 4, 3, 32);
    RunOptions options;
    // Without a bound, a module that keeps asking for tiles would hold the host in the Continue
    // loop forever. After five calls the run ends with an error, and Finish is not called.
    options.maxContinueCalls = 5;
    const RunResult r = session_->Run(doc, options);
    EXPECT_EQ(r.result, kResultBadParameters);
    EXPECT_EQ(r.phase, Phase::kContinue);
    EXPECT_EQ(r.continueCalls, 5);
    EXPECT_NE(r.message.find("did not finish"), std::string::npos) << r.message;
    EXPECT_EQ(Report().calls[kSelectorContinue], 5);
    EXPECT_EQ(Report().calls[kSelectorFinish], 0);
}

// Bad arguments a faulty module might pass: each gets an error (or null), none crashes the host.
void BadArgumentsHook(int16_t selector, void* record, int16_t* result) {
    if (selector != kSelectorStart) return;
    auto* r = static_cast<FilterRecord*>(record);
    // Readable memory that no service handed out. The services have to recognise their own handles
    // and tokens by looking them up, not by examining what the pointer leads to.
    int junk[4] = {};
    auto* bogus = reinterpret_cast<void*>(junk);
    ReadDescriptorProcs* rp = r->descriptorParameters->readDescriptorProcs;
    WriteDescriptorProcs* wp = r->descriptorParameters->writeDescriptorProcs;
    DescriptorKey key;
    DescriptorType type;
    int32_t flags, i;
    double d = 1;
    EXPECT_EQ(rp->openReadDescriptorProc(static_cast<HostHandle>(bogus), nullptr), nullptr);
    EXPECT_EQ(rp->openReadDescriptorProc(nullptr, nullptr), nullptr);
    // getKeyProc returns whether a key was delivered, not a status, so 0 is the answer for an
    // unknown token as well as at the end.
    EXPECT_EQ(rp->getKeyProc(static_cast<ReadDescriptorToken>(bogus), &key, &type, &flags), 0);
    EXPECT_NE(rp->getIntegerProc(static_cast<ReadDescriptorToken>(bogus), &i), 0);
    EXPECT_NE(rp->closeReadDescriptorProc(static_cast<ReadDescriptorToken>(bogus)), 0);
    EXPECT_NE(wp->putFloatProc(static_cast<WriteDescriptorToken>(bogus), 1, &d), 0);
    HostHandle h = nullptr;
    EXPECT_NE(wp->closeWriteDescriptorProc(static_cast<WriteDescriptorToken>(bogus), &h), 0);
    EXPECT_EQ(h, nullptr);
    // A handle that is not a flattened descriptor cannot be read.
    HostHandle notDescriptor = r->handleProcs->newProc(3);
    EXPECT_EQ(rp->openReadDescriptorProc(notDescriptor, nullptr), nullptr);
    r->handleProcs->disposeProc(notDescriptor);
    // Reading past the end and before the first key.
    WriteDescriptorToken w = wp->openWriteDescriptorProc();
    wp->putIntegerProc(w, TEST_KEY_ROWS, 5);
    // Closing a write token passes the finished descriptor on in a handle that the caller then
    // owns, so it is disposed of at the end of this part.
    HostHandle one = nullptr;
    EXPECT_EQ(wp->closeWriteDescriptorProc(w, &one), 0);
    // No list of expected keys is given, so a missing-parameter status at closing cannot come from
    // an undelivered key.
    ReadDescriptorToken t = rp->openReadDescriptorProc(one, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rp->getIntegerProc(t, &i), kResultMissingParameter);  // no key delivered yet
    EXPECT_EQ(rp->getKeyProc(t, &key, &type, &flags), 1);
    EXPECT_EQ(rp->getIntegerProc(t, &i), 0);
    EXPECT_EQ(i, 5);
    // The key holds an integer, so reading it as a float is an error. It comes after the read
    // without a key, and closing reports the earlier of the two.
    EXPECT_EQ(rp->getFloatProc(t, &d), kResultBadParameters);
    EXPECT_EQ(rp->getKeyProc(t, &key, &type, &flags), 0);
    EXPECT_EQ(rp->closeReadDescriptorProc(t), kResultMissingParameter);  // the first error of the pass
    r->handleProcs->disposeProc(one);

    // Suites.
    const void* suite = &junk;
    BasicSuite* basic = r->sSPBasic;
    EXPECT_EQ(basic->AcquireSuite("no such suite", 1, &suite), kResultSuitesUnavailable);
    EXPECT_EQ(suite, nullptr);
    // Name and version must both match; the suite exists, but not in version 2.
    EXPECT_EQ(basic->AcquireSuite(TM_DESCRIPTOR_REGISTRY_SUITE, 2, &suite), kResultSuitesUnavailable);
    EXPECT_NE(basic->ReleaseSuite(TM_DESCRIPTOR_REGISTRY_SUITE, 1), 0);  // never acquired
    ASSERT_EQ(basic->AcquireSuite(TM_ACTION_DESCRIPTOR_SUITE, 2, &suite), 0);
    auto* action = static_cast<const ActionDescriptorSuite*>(suite);
    ActionDescriptor a = nullptr;
    ASSERT_EQ(action->Make(&a), 0);
    EXPECT_EQ(action->PutInteger(a, 1, 2), 0);
    EXPECT_EQ(action->GetFloat(a, 1, &d), kResultBadParameters);
    // The two errors are kept apart: key 1 exists with another type, while key 2 does not exist.
    EXPECT_EQ(action->GetInteger(a, 2, &i), kResultMissingParameter);
    HostBoolean has = 0;
    EXPECT_EQ(action->HasKey(a, 1, &has), 0);
    EXPECT_EQ(has, 1);
    EXPECT_EQ(action->Free(a), 0);
    EXPECT_NE(action->Free(a), 0);  // twice
    EXPECT_NE(action->PutInteger(static_cast<ActionDescriptor>(bogus), 1, 2), 0);
    EXPECT_EQ(basic->ReleaseSuite(TM_ACTION_DESCRIPTOR_SUITE, 2), 0);
    // Releases are balanced against acquisitions, so one more release than acquired is refused.
    EXPECT_NE(basic->ReleaseSuite(TM_ACTION_DESCRIPTOR_SUITE, 2), 0);

    // Memory.
    EXPECT_EQ(r->bufferProcs->lockProc(static_cast<HostBufferId>(bogus), 1), nullptr);
    // These two procs return nothing, so here they only have to survive. Their misuse shows in the
    // memory's count of invalid calls, which the test reads after the run.
    r->bufferProcs->freeProc(static_cast<HostBufferId>(bogus));
    r->handleProcs->disposeProc(static_cast<HostHandle>(bogus));
    EXPECT_EQ(r->handleProcs->lockProc(static_cast<HostHandle>(bogus), 1), nullptr);
    // Starts non-null to show that a failed allocation sets the identifier to null.
    HostBufferId id = static_cast<HostBufferId>(bogus);
    EXPECT_NE(r->bufferProcs->allocateProc(-5, &id), 0);
    EXPECT_EQ(id, nullptr);
    *result = kResultUserCancelled;
}

TEST_F(SessionTest, ServicesRefuseBadArgumentsWithoutCrashing) {
    TestModuleConfig config;
    config.phaseHook = &BadArgumentsHook;
    Configure(config);
    Document doc = PatternDocument(4, 4, 3, 32);
    const RunResult r = session_->Run(doc);
    EXPECT_EQ(r.result, kResultUserCancelled);
    const ServiceStats s = session_->serviceStats();
    EXPECT_EQ(s.suitesHeld, 0);
    EXPECT_EQ(s.actionDescriptorsLive, 0);
    EXPECT_EQ(s.readTokensOpen + s.writeTokensOpen, 0);
    // The counts are added because misuse is recorded in two places: tokens and suites by the
    // services, handles and buffers by the memory.
    EXPECT_GT(s.invalidCalls + session_->memory().Stats().invalidCalls, 10);
    // Only the module's two state handles remain, so the hook's own handles and the rejected calls
    // left nothing behind.
    EXPECT_EQ(session_->memory().Stats().handleCount, 2);
}

TEST_F(SessionTest, DisplayPixelsGoesToTheCallersHook) {
    static int16_t status;
    // Two rows of three pixels in three planes. The map describes them plane by plane: 1 byte from
    // pixel to pixel, 3 from row to row, and 2 * 3 = 6 from plane to plane.
    static unsigned char pixels[2 * 3 * 3];
    TestModuleConfig config;
    config.phaseHook = [](int16_t selector, void* record, int16_t* result) {
        if (selector != kSelectorStart) return;
        auto* r = static_cast<FilterRecord*>(record);
        PSPixelMap map{};
        map.version = 1;
        map.bounds = {0, 0, 2, 3};
        map.imageMode = kModeRGB;
        map.rowBytes = 3;
        map.colBytes = 1;
        map.planeBytes = 6;
        map.baseAddr = pixels;
        const Rect32 src = map.bounds;
        status = r->displayPixels(&map, &src, 5, 7, nullptr);
        *result = kResultUserCancelled;
    };
    Configure(config);
    Document doc = PatternDocument(4, 4, 3, 32);
    // Set to a value other than the expected 0, so the check fails if the module never made the
    // call.
    status = -1;
    session_->Run(doc);
    EXPECT_EQ(status, 0);  // natively there is nothing to draw on

    int calls = 0;
    session_->SetDisplayPixelsHook(
        [&](const PSPixelMap& m, const Rect32& src, int32_t row, int32_t col, void*) {
            ++calls;
            EXPECT_EQ(m.baseAddr, pixels);
            EXPECT_EQ(m.planeBytes, 6);
            EXPECT_EQ(src.right, 3);
            EXPECT_EQ(row, 5);
            EXPECT_EQ(col, 7);
            return int16_t(-1);
        });
    session_->Run(doc);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, -1);  // the hook's status reaches the module
    // Calls are counted whether or not a hook is set: one from the run without it and one from the
    // run with it.
    EXPECT_EQ(session_->serviceStats().displayPixelsCalls, 2);
}

TEST_F(SessionTest, AboutGetsItsOwnRecord) {
    static void* parent;
    static bool hasBasic;
    TestModuleConfig config;
    config.phaseHook = [](int16_t selector, void* record, int16_t*) {
        // Must come before the cast: About passes an AboutRecord, while the phases of a run pass a
        // FilterRecord under the same untyped pointer.
        if (selector != kSelectorAbout) return;
        auto* r = static_cast<AboutRecord*>(record);
        parent = r->platformData ? r->platformData->parentWindow : nullptr;
        hasBasic = r->sSPBasic != nullptr;
    };
    Configure(config);
    int window = 0;
    const RunResult r = session_->About(&window);
    EXPECT_TRUE(r.ok());
    // About stands alone: no document, no other phase, and no module state created, as the handle
    // count of 0 confirms.
    EXPECT_EQ(r.phases, std::vector<Phase>{Phase::kAbout});
    EXPECT_EQ(parent, &window);
    EXPECT_TRUE(hasBasic);
    EXPECT_EQ(Report().calls[kSelectorAbout], 1);
    EXPECT_EQ(session_->memory().Stats().handleCount, 0);
}

// The first bytes of a Windows module file for `machine`: DOS header, then "PE\0\0" and the machine at 0x80.
std::string WindowsModuleHeader(uint16_t machine) {
    std::string bytes(0x100, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Offset 0x3C of the DOS header holds the position of the PE header, low byte first. The
    // remaining bytes are already zero, so setting one gives 0x80.
    bytes[0x3C] = char(0x80);
    // The length is given because the signature contains zero bytes, at which a plain C string
    // would end.
    bytes.replace(0x80, 4, std::string("PE\0\0", 4));
    // The machine number follows the four signature bytes, low byte first: 0x8664 is stored as 64
    // 86.
    bytes[0x84] = char(machine & 0xFF);
    bytes[0x85] = char(machine >> 8);
    return bytes;
}

TEST(ModuleLoader, ModulesOfAnotherArchitectureAreRefusedByName) {
    const fs::path folder =
        fs::temp_directory_path() / ("tm_machine_" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    struct Case {
        std::string bytes;
        ModuleMachine machine;
    };
    // The ELF text is split after \x7F because the E that follows is a hexadecimal digit and would
    // be taken into the escape. The file cut at 0x82 ends inside the PE signature, so the reader
    // must check how much it really got.
    const Case files[] = {
        {WindowsModuleHeader(0x014C), ModuleMachine::kX86},
        {WindowsModuleHeader(0x8664), ModuleMachine::kX64},
        {WindowsModuleHeader(0xAA64), ModuleMachine::kOther},
        {"\x7F"
         "ELF and the rest of a shared library",
         ModuleMachine::kNotWindows},
        {WindowsModuleHeader(0x8664).substr(0, 0x82), ModuleMachine::kNotWindows},  // cut in the PE header
        {"MZ", ModuleMachine::kNotWindows},
    };
    for (const Case& c : files) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before it is read. Opening it again replaces the previous case's content.
        std::ofstream(folder / "m.8bf", std::ios::binary) << c.bytes;
        EXPECT_EQ(c.machine, ReadModuleMachine(folder / "m.8bf")) << c.bytes.size();
    }
    // A file that cannot be opened gives the same answer as one that is not a Windows module,
    // without an exception.
    EXPECT_EQ(ModuleMachine::kNotWindows, ReadModuleMachine(folder / "missing.8bf"));
    fs::remove_all(folder);

    struct Message {
        ModuleMachine module, program;
        std::string text;  // empty: the program may load it
    };
    // The program's own kind is an argument, so combinations that the running build could never
    // meet are covered too. kNotWindows as the program means one that loads native modules.
    const Message messages[] = {
        {ModuleMachine::kX86, ModuleMachine::kX64,
         "ToneMapping.8bf is a 32-bit module; this program is 64-bit"},
        {ModuleMachine::kX64, ModuleMachine::kX86,
         "ToneMapping.8bf is a 64-bit module; this program is 32-bit"},
        {ModuleMachine::kOther, ModuleMachine::kX64,
         "ToneMapping.8bf is a Windows module for another processor; this program is 64-bit"},
        {ModuleMachine::kNotWindows, ModuleMachine::kX86, "ToneMapping.8bf is not a Windows module"},
        {ModuleMachine::kX86, ModuleMachine::kNotWindows,
         "ToneMapping.8bf is a 32-bit Windows module; this program loads native modules"},
        {ModuleMachine::kX64, ModuleMachine::kX64, ""},
        {ModuleMachine::kX86, ModuleMachine::kX86, ""},
        {ModuleMachine::kNotWindows, ModuleMachine::kNotWindows, ""},
    };
    for (const Message& m : messages)
        EXPECT_EQ(m.text, MachineMismatch("ToneMapping.8bf", m.module, m.program));
}

TEST(ModuleLoader, ErrorsNameTheFileAndTheReason) {
    std::random_device rd;
    const fs::path garbage = fs::temp_directory_path() / ("tm_not_a_module_" + std::to_string(rd()) + ".so");
    std::ofstream(garbage) << "this is not a shared library";
    // A module this program cannot load is refused by its header before the system loader sees it.
#ifdef _WIN32
    const bool is64 = sizeof(void*) == 8;
    // Picks the architecture that this build is not, so the header check refuses the file whether
    // the tests are built for 32 or 64 bits.
    const uint16_t foreign = is64 ? 0x014C : 0x8664;
    const std::string foreignReason = is64 ? "ToneMapping.8bf is a 32-bit module; this program is 64-bit"
                                           : "ToneMapping.8bf is a 64-bit module; this program is 32-bit";
#else
    // A program that is not for Windows can load no Windows module, so either machine would do
    // here; the message names the one written into the header.
    const uint16_t foreign = 0x8664;
    const std::string foreignReason =
        "ToneMapping.8bf is a 64-bit Windows module; this program loads native modules";
#endif
    // The random part goes into the folder, because the expected message contains the file's own
    // name.
    const fs::path windowsModule =
        fs::temp_directory_path() / ("tm_windows_" + std::to_string(rd())) / "ToneMapping.8bf";
    fs::create_directories(windowsModule.parent_path());
    std::ofstream(windowsModule, std::ios::binary) << WindowsModuleHeader(foreign);
    struct Case {
        std::string file;
        std::string reason;
    };
    // The four fail at successive stages: the file is absent, the system loader rejects it, the
    // library loads but lacks the entry point, and the header shows a foreign module.
    const Case cases[] = {
        {"/nonexistent/folder/module.so", "no such file"},
        {garbage.string(), "cannot load module"},
        {TM_HOST_NO_ENTRY_MODULE, "has no entry point PluginMain"},
        {windowsModule.string(), foreignReason},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(HostSession::Load(c.file, &error), nullptr);
        // The message must hold the path exactly as it was given, as well as the reason, so a user
        // can tell which file was meant.
        EXPECT_NE(error.find(c.file), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    fs::remove(garbage);
    fs::remove_all(windowsModule.parent_path());
    std::string error;
    auto lib = ModuleLibrary::Load(TM_HOST_TEST_MODULE, &error);
    ASSERT_TRUE(lib) << error;
    EXPECT_NE(lib->entry(), nullptr);
    // An unknown symbol gives null and not an error, so a caller looking for optional exports has
    // to test the result.
    EXPECT_EQ(lib->Symbol("NoSuchSymbol"), nullptr);
}

}  // namespace
}  // namespace host_core
