/*
 * Checks an input's path and claimed size before its pixels are read, settles the format and
 * channels of an output, converts document samples to file samples, and shares such work among
 * threads. For writing, OutputFormatFor fills the format, PlanChannels picks the planes from it,
 * and FloatSamples or IntegerSamples follow that plan band by band. The plan must come from the
 * same document and may point into the source description, which has to outlive it. An output file
 * is opened, written, read back and then committed; a failed check or a cancel discards it. The
 * thread count is one global shared by the conversions.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "host/image_io/colour_profile.h"
#include "host/image_io/image_io.h"
#include "host/image_io/image_io_internal.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace image_io {
namespace detail {

namespace {
// 0 means one thread per core. It is a plain int without locking, so it must not be set while
// another thread is reading it.
int gImageThreads = 0;
}  // namespace

// hardware_concurrency may return 0 when the count is unknown; one thread is used then.
int ImageThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return gImageThreads > 0 ? gImageThreads : (cores > 0 ? static_cast<int>(cores) : 1);
}

// Splits [0, count) into contiguous ranges of at least 65536 items, or a single one for smaller
// counts. With 200000 items and 8 threads there are 3 parts, cut at 66666 and 133333. The body
// runs on several threads at once and must not throw: an exception in a helper, or in this thread
// before the joins, ends the program. A count of 0 still calls it once with an empty range.
void ForEachRange(size_t count, const std::function<void(size_t, size_t)>& body) {
    size_t parts = static_cast<size_t>(ImageThreads());
    parts = std::max<size_t>(1, std::min(parts, count / 65536));
    std::vector<std::thread> helpers;
    // Declared outside the try so that after a failed start it names the first range no helper has
    // taken.
    size_t k = 1;
    try {
        for (; k < parts; ++k) helpers.emplace_back(body, count * k / parts, count * (k + 1) / parts);
    } catch (...) {
        // Threads that could not start leave their ranges to this one.
    }
    body(0, count / parts);
    // Runs nothing when the helpers all started, because k has then reached `parts`.
    for (size_t rest = k; rest < parts; ++rest) body(count * rest / parts, count * (rest + 1) / parts);
    for (std::thread& t : helpers) t.join();
}

// Hands out single indices from a shared counter, so a thread that finishes early takes more; this
// suits items of uneven cost, where ForEachRange suits many small equal ones. The order of calls
// is not fixed, and the body must not throw here either.
void ForEachIndex(size_t count, const std::function<void(size_t)>& body) {
    std::atomic<size_t> next{0};
    const auto work = [&] {
        // The atomic increment gives an index to one thread only. Each thread also draws one index
        // past the end, which stops it.
        for (size_t i = next++; i < count; i = next++) body(i);
    };
    std::vector<std::thread> helpers;
    try {
        // One helper fewer than the thread count, as the calling thread works too, and no more
        // threads than there are items.
        for (size_t k = 1; k < std::min(count, size_t(ImageThreads())); ++k) helpers.emplace_back(work);
    } catch (...) {
        // Threads that could not start leave their indices to the others.
    }
    work();
    for (std::thread& t : helpers) t.join();
}

std::string Quoted(const fs::path& path) {
    std::string text = "'";
    text += utf8::FromPath(path);
    text += '\'';
    return text;
}

// Rounds to the nearest half and ties to the even one, by integer arithmetic on the bits of the
// float. For 1.0 the bits 0x3f800000 less 0x38000000 leave 0x07800000, and shifted down by 13 that
// is 0x3c00, the half for 1.0.
uint16_t HalfFromFloat(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) {  // infinity or NaN; a NaN keeps a mantissa bit
        if (magnitude == 0x7f800000u) return sign | 0x7c00u;
        const uint32_t mantissa = (magnitude & 0x7fffffu) >> 13;
        return static_cast<uint16_t>(sign | 0x7c00u | mantissa | (mantissa == 0 ? 1u : 0u));
    }
    // 0x477fefff is the last float below 65520, the midpoint between 65504 and the next step, so
    // 65520 itself becomes infinity.
    if (magnitude > 0x477fefffu) return sign | 0x7c00u;  // rounds beyond the largest half, 65504
    if (magnitude >= 0x38800000u) {                      // a normal half: rebias, round on 13 bits
        // Moves the exponent bias from 127 to 15 by taking 112 off the exponent field.
        const uint32_t rebiased = magnitude - 0x38000000u;
        // Adding 0xfff plus the lowest kept bit carries a tie upward only when that bit is odd. A
        // carry out of the mantissa runs into the exponent, which gives the next power of two as
        // it should.
        return static_cast<uint16_t>(sign | ((rebiased + 0xfffu + ((rebiased >> 13) & 1u)) >> 13));
    }
    if (magnitude <= 0x33000000u) return sign;  // at most half the smallest subnormal: zero
    // A subnormal half: the mantissa with its hidden bit, shifted down, rounded on what falls out.
    const uint32_t exponent = magnitude >> 23;
    // The exponent is 102 to 112 here, so the shift is 14 to 24. For 2^-24 the exponent is 103,
    // the shift 23 and the result 1, the smallest subnormal.
    const uint32_t shift = 126u - exponent;
    const uint32_t mantissa = 0x800000u | (magnitude & 0x7fffffu);
    uint32_t half = mantissa >> shift;
    // The bits that fall out are moved to the top of the word, where 0x80000000 is exactly half a
    // step. Rounding 0x3ff up gives 0x400, which is the smallest normal half, so no case is needed
    // for it.
    const uint32_t rest = mantissa << (32u - shift);
    if (rest > 0x80000000u || (rest == 0x80000000u && (half & 1u) != 0)) ++half;
    return static_cast<uint16_t>(sign | half);
}

std::string Lower(std::string s) {
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool CheckReadable(const fs::path& path, std::string& error) {
    std::error_code ec;
    // The error_code form does not throw. Links are followed, so a link to a regular file is
    // accepted.
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        error = "cannot read " + Quoted(path) + ": no such file; check the name";
        return false;
    }
    if (fs::is_directory(status)) {
        error = "cannot read " + Quoted(path) + ": it is a folder, not an image file";
        return false;
    }
    // A device or pipe would be read for ever or block; only files are images.
    if (!fs::is_regular_file(status)) {
        error =
            "cannot read " + Quoted(path) + ": it is " + fileio::NonRegularKind(path) + ", not an image file";
        return false;
    }
    return true;
}

// The result is physical memory, not what is free at the moment. 0 means unknown, and
// CheckClaimedSize then leaves out its test against it.
uint64_t UsableMemory() {
    uint64_t bytes = 0;
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) bytes = status.ullTotalPhys;
#else
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) bytes = uint64_t(pages) * uint64_t(pageSize);
#endif
    // A 32-bit process cannot address more than about this much, however much memory the machine
    // has; 3 GiB is also assumed when the size is unknown.
    if (sizeof(void*) == 4)
        bytes = bytes == 0 ? (uint64_t(3) << 30) : std::min<uint64_t>(bytes, uint64_t(3) << 30);
    return bytes;
}

namespace {

// The unit changes at 10 GiB: 3 GiB reads "3072.0 MiB" and 12 GiB reads "12.0 GiB".
std::string MiB(uint64_t bytes) {
    char text[32];
    if (bytes >= (uint64_t(10) << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(1 << 30));
    else
        std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / 1048576.0);
    return text;
}

}  // namespace

// Works from the header's numbers alone, so it has to run before the pixels are allocated. The
// truncation test comes first: a damaged header with a huge size is then reported as damage and
// not as a lack of memory.
bool CheckClaimedSize(const fs::path& path, const ClaimedImage& claim, int64_t memoryLimit,
                      std::string& error) {
    // Widened before multiplying, as the product of two int sizes can exceed 32 bits.
    const uint64_t pixels = uint64_t(claim.width) * uint64_t(claim.height);
    const std::string size = std::to_string(claim.width) + " x " + std::to_string(claim.height);
    // A minimum of 0 means that no lower bound on the file size is known, and the test is passed
    // over.
    if (claim.minimumFileBytes > 0 && claim.fileBytes < claim.minimumFileBytes) {
        error = "cannot read " + Quoted(path) + ": the file is truncated or damaged: its header claims " +
                size + " pixels, which take at least " + std::to_string(claim.minimumFileBytes) +
                " bytes, but it holds " + std::to_string(claim.fileBytes);
        return false;
    }
    // Each of the filter's three work buffers must stay within 2 GiB.
    const uint64_t bufferBytes = FilterBufferBytes(pixels);
    if (bufferBytes > 2147483647u) {
        error = "cannot read " + Quoted(path) + ": the image is " + size +
                " pixels; the filter takes at most about 400 million pixels (20000 x 20000)";
        return false;
    }
    const uint64_t filterBytes = 3 * bufferBytes;
    // For 6000 x 4000 pixels with 3 planes of 32 bits the filter needs 383616000 bytes and the
    // document 288000000. The memory limit is compared with the first figure, the computer's
    // memory with their sum.
    const uint64_t documentBytes = pixels * uint64_t(claim.planes) * uint64_t(claim.depth / 8);
    if (memoryLimit > 0 && filterBytes > uint64_t(memoryLimit)) {
        error = Quoted(path) + ": not enough memory to tone-map " + size +
                " pixels: the filter needs at least " + MiB(filterBytes) + ", more than --memory-limit " +
                MiB(uint64_t(memoryLimit)) + "; raise --memory-limit or use a smaller image";
        return false;
    }
    const uint64_t usable = UsableMemory();
    if (usable > 0 && filterBytes + documentBytes > usable) {
        error = Quoted(path) + ": not enough memory to tone-map " + size + " pixels: it needs at least " +
                MiB(filterBytes + documentBytes) + ", more than the " + MiB(usable) + " this computer has";
        return false;
    }
    return true;
}

bool OpenOutput(fileio::AtomicFile& file, const fs::path& path, std::string& error) {
    std::string reason;
    if (file.Open(path, reason)) return true;
    error = "cannot write " + Quoted(path) + ": " + reason;
    return false;
}

// Turns the result of writing into a single verdict. The file's own failure is reported in
// preference to `why`, the writer's reason; ReadsBack then reuses `why` for its own. Both failures
// discard the file, and success leaves it uncommitted for FinishOutput.
bool WrittenAndReadsBack(fileio::AtomicFile& file, const fs::path& path, const std::string& extension,
                         int width, int height, int channels, bool written, std::string why,
                         std::string& error) {
    if (!written || file.failed()) {
        error = "cannot write " + Quoted(path) + ": " + (file.failed() ? file.failure() : why);
    } else if (!ReadsBack(file, extension, width, height, channels, why)) {
        error = "cannot write " + Quoted(path) + ": " + why;
    } else {
        return true;
    }
    file.Discard();
    return false;
}

// The cancel flag is looked at once more just before the commit, after which the target has been
// replaced. On a cancel `error` is left alone, so a caller must look at `cancelled` to tell it
// from a failure.
bool FinishOutput(fileio::AtomicFile& file, const fs::path& path, const std::atomic<bool>* cancel,
                  bool& cancelled, std::string& error) {
    if (cancel != nullptr && cancel->load()) {
        file.Discard();
        cancelled = true;
        return false;
    }
    std::string reason;
    if (file.Commit(reason)) return true;
    error = "cannot write " + Quoted(path) + ": " + reason;
    return false;
}

// Samples of 8- and 16-bit documents are not re-encoded, so the source's profile still describes
// them. A 32-bit document is encoded with the 1/2.2 exponent in IntegerSamples and needs a new
// profile with that curve; without eight chromaticities it gets the Rec.709 ones.
std::vector<uint8_t> DisplayFileProfile(const host_core::Document& doc, const FileDescription& source) {
    if (doc.depth() != 32) return source.iccProfile;
    Chromaticities c = Rec709Chromaticities();
    if (source.chromaticities.size() == 8) std::copy_n(source.chromaticities.begin(), 8, c.begin());
    return DisplayProfile(c, 2.2, "tonemap display, " + ChromaticitiesName(c) + " primaries, gamma 2.2");
}

// The caller's request outranks what the file says, but without an alpha plane it has no effect.
ColourAlpha ColourAlphaOf(bool hasAlpha, bool fileAssociated, AlphaRequest request) {
    if (!hasAlpha) return ColourAlpha::kNone;
    switch (request) {
        case AlphaRequest::kAssociated:
            return ColourAlpha::kAssociated;
        case AlphaRequest::kStraight:
            return ColourAlpha::kStraight;
        case AlphaRequest::kIgnore:
            return ColourAlpha::kIgnored;
        case AlphaRequest::kAsFileSays:
            break;
    }
    return fileAssociated ? ColourAlpha::kAssociated : ColourAlpha::kStraight;
}

// The message says that nothing was written, so a caller has to discard the file when this returns
// false.
bool SameLayout(int width, int height, int channels, int wantWidth, int wantHeight, int wantChannels,
                std::string& why) {
    if (width == wantWidth && height == wantHeight && channels == wantChannels) return true;
    auto layout = [](int w, int h, int c) {
        return std::to_string(w) + " x " + std::to_string(h) + " with " + std::to_string(c) + " channel(s)";
    };
    why = "the file written reads back as " + layout(width, height, channels) + ", not " +
          layout(wantWidth, wantHeight, wantChannels) + "; nothing was written";
    return false;
}

// Takes a whole picture of three channels per pixel. The scale -1.0 announces little-endian
// samples, and the shifts below produce that order on any host. Rows go out from the bottom up, as
// ReadPfm expects them.
bool WritePfm(fileio::AtomicFile& file, int width, int height, const std::vector<float>& samples) {
    const std::string header = "PF\n" + std::to_string(width) + ' ' + std::to_string(height) + "\n-1.0\n";
    bool ok = file.Write(header.data(), header.size());
    const size_t rowFloats = size_t(width) * 3;
    std::vector<unsigned char> row(rowFloats * 4);
    for (int y = height - 1; y >= 0 && ok; --y) {
        for (size_t i = 0; i < rowFloats; ++i) {
            uint32_t bits = 0;
            std::memcpy(&bits, &samples[size_t(y) * rowFloats + i], 4);
            for (int b = 0; b < 4; ++b) row[i * 4 + b] = static_cast<unsigned char>(bits >> (8 * b));
        }
        ok = file.Write(row.data(), row.size());
    }
    return ok;
}

}  // namespace detail

namespace {

// The display value of a linear sample in [0, 1]: exponent 1/2.2, as the host shows 32-bit documents.
double DisplayEncoded(float linear) {
    if (!(linear > 0.0f)) return 0.0;  // also NaN
    if (linear >= 1.0f) return 1.0;
    return std::pow(double(linear), 1.0 / 2.2);
}

// Adding 0.5 before the cut rounds to nearest: linear 0.5 is encoded as about 0.7297, times 255
// plus 0.5 is 186.58, stored as 186. A NaN would pass through clamp, so IntegerSamples turns it
// into 0 beforehand.
uint16_t Quantised(double unit, int bits) {
    const double max = bits == 8 ? 255.0 : 65535.0;
    const double v = std::clamp(unit, 0.0, 1.0) * max + 0.5;
    return static_cast<uint16_t>(v);
}

}  // namespace

using detail::Lower;
using detail::Quoted;

namespace {

// --compression of one output: a zlib level for PNG, a method for EXR and TIFF; other formats have no choice.
bool ChooseCompression(const fs::path& path, const std::string& ext, const std::string& given,
                       OutputFormat& format, std::string& error) {
    const bool exr = ext == ".exr";
    const bool tiff = ext == ".tif" || ext == ".tiff";
    // The default is set before the early return, so an EXR or TIFF output without the option
    // still has a method.
    format.method = exr || tiff ? "zip" : "";
    if (given.empty()) return true;
    const std::string value = Lower(given);
    if (ext == ".png") {
        // A single digit is accepted, so "10" or "-1" is refused along with words.
        if (value.size() == 1 && value[0] >= '0' && value[0] <= '9') {
            format.pngLevel = value[0] - '0';
            return true;
        }
        error = "--compression " + Quoted(given) + " does not fit " + Quoted(path) +
                ": PNG outputs take a zlib level from 0 (fastest, largest) to 9 (slowest, smallest)";
        return false;
    }
#ifdef _WIN32
    static const char* const kExrMethods[] = {"none", "rle", "zips", "zip"};
    const char* exrList = "none, rle, zips or zip";
#else
    static const char* const kExrMethods[] = {"none", "rle", "zips", "zip", "piz", "dwaa", "dwab"};
    const char* exrList = "none, rle, zips, zip, piz, dwaa or dwab";
#endif
    static const char* const kTiffMethods[] = {"none", "lzw", "zip"};
    if (exr || tiff) {
        bool known = false;
        if (exr) {
            for (const char* m : kExrMethods) known = known || value == m;
        } else {
            for (const char* m : kTiffMethods) known = known || value == m;
        }
        if (known) {
            format.method = value;
            return true;
        }
        error = "--compression " + Quoted(given) + " does not fit " + Quoted(path) + ": " +
                (exr ? std::string("EXR outputs take ") + exrList
                     : std::string("TIFF outputs take none, lzw or zip"));
        return false;
    }
    error = "--compression applies to PNG, EXR and TIFF outputs, not " + Quoted(path);
    return false;
}

}  // namespace

void SetImageThreads(int threads) {
    detail::gImageThreads = threads > 0 ? threads : 0;
    // The library side gets the count as given, while the global above turns a negative one into
    // 0.
    detail::SetLibraryThreads(threads);
}

bool OutputFormatFor(const fs::path& path, const WriteOptions& options, OutputFormat& format,
                     std::string& error) {
    const std::string ext = Lower(utf8::FromPath(path.extension()));
    // Starts from the defaults, so nothing of an earlier call remains. On failure the format may
    // be partly filled and must not be used.
    format = OutputFormat{};
    format.extension = ext;
    // Checked ahead of the extension itself: an unknown extension with a compression option is
    // reported as a misplaced option.
    if (!ChooseCompression(path, ext, options.compression, format, error)) return false;
    const bool jpeg = ext == ".jpg" || ext == ".jpeg";
    if (options.quality != 0 && !jpeg) {
        error = "--quality applies to JPEG outputs, not " + Quoted(path);
        return false;
    }
    if (ext == ".exr" || ext == ".hdr" || ext == ".pfm") {
        format.kind = OutputKind::kFloat;
        format.bits = 32;
        format.keepsAlpha = ext == ".exr";
        // 32 is accepted silently here because these formats hold floats anyway.
        if (options.bits == 8 || options.bits == 16) {
            error = Quoted(path) + " holds float samples: --bits " + std::to_string(options.bits) +
                    " applies to PNG and TIFF outputs" + (ext == ".exr" ? " (--half gives half floats)" : "");
            return false;
        }
        if (options.half) {
            if (ext != ".exr") {
                error = "--half applies to EXR outputs, not " + Quoted(path);
                return false;
            }
            format.bits = 16;
        }
        return true;
    }
    if (ext == ".tif" || ext == ".tiff") {
#ifdef _WIN32
        // Said for tonemap.exe and tmhost alike.
        error = "cannot write " + Quoted(path) +
                ": TIFF files cannot be written on Windows; use .exr, .hdr, .pfm, .png or .jpg";
        return false;
#else
        if (options.half) {
            error = "--half applies to EXR outputs, not " + Quoted(path) +
                    ": TIFF float files hold 32-bit floats (--bits 32)";
            return false;
        }
        if (options.bits == 32) {
            format.kind = OutputKind::kFloat;
            format.bits = 32;
        } else {
            format.kind = OutputKind::kInteger;
            // A depth of 0, the unset value, gives 16 bits.
            format.bits = options.bits == 8 ? 8 : 16;
        }
        return true;
#endif
    }
    if (ext == ".png" || jpeg) {
        if (options.half || options.bits == 32) {
            error =
                Quoted(path) + " holds integer samples: --half and --bits 32 apply to EXR and TIFF outputs";
            return false;
        }
        if (jpeg && options.bits == 16) {
            error = Quoted(path) + " holds 8-bit samples: --bits 16 applies to PNG and TIFF outputs";
            return false;
        }
        format.kind = OutputKind::kInteger;
        format.bits = jpeg || options.bits == 8 ? 8 : 16;
        format.keepsAlpha = !jpeg;
        if (options.quality != 0) format.quality = options.quality;
        return true;
    }
    error = "cannot write " + Quoted(path) + ": unsupported output format '" + ext +
#ifdef _WIN32
            "'; use .exr, .hdr, .pfm, .png or .jpg";
#else
            "'; use .exr, .hdr, .pfm, .tif, .png or .jpg";
#endif
    return false;
}

// The colour planes come first and in order; the sample functions rely on this when they treat the
// first three channels as colour.
ChannelPlan PlanChannels(const OutputFormat& format, const host_core::Document& doc,
                         const FileDescription& source) {
    ChannelPlan plan;
    plan.planes = {0, 1, 2};
    plan.names = {"R", "G", "B"};
    // Names that do not match the document's plane count are ignored as a whole, and the fourth
    // plane then counts as alpha.
    const bool described = int(source.planeNames.size()) == doc.planes();
    const int alphaPlane = described ? source.alphaPlane : (doc.planes() > 3 ? 3 : -1);
    const bool tiff = format.extension == ".tif" || format.extension == ".tiff";
    for (int p = 3; p < doc.planes(); ++p) {
        const std::string name = described ? source.planeNames[p]
                                 : p == 3  ? "A"
                                           : "channel" + std::to_string(p);
        const bool isAlpha = p == alphaPlane;
        // TIFF names colour and alpha only: a further channel keeps its name there only when it is the
        // one a reader gives it anyway ("channel4" as the fifth).
        const bool kept =
            format.extension == ".exr" || (tiff && name == "channel" + std::to_string(plan.planes.size()));
        // The name was compared with the index the plane would get in the file, not its index in
        // the document. After R, G, B, A and a dropped "Z", a plane named "channel5" would land at
        // index 4 and is dropped as well.
        if (kept || (isAlpha && format.keepsAlpha)) {
            // Taken before the push, when the size is the index the new plane will have.
            if (isAlpha) plan.alpha = int(plan.planes.size());
            plan.planes.push_back(p);
            plan.names.push_back(name);
        } else {
            plan.dropped.push_back(name);
            if (tiff) plan.droppedWhy = "TIFF files name no channels but colour and alpha";
        }
    }
    // Among the formats just EXR gets its colour multiplied. A document without a matching
    // description counts as straight colour and is multiplied everywhere.
    if (plan.alpha >= 0 && format.extension == ".exr") {
        const ColourAlpha colour = described ? source.colourAlpha : ColourAlpha::kStraight;
        plan.associate = colour == ColourAlpha::kAssociated ? ChannelPlan::Associate::kWhereDivided
                         : colour == ColourAlpha::kIgnored  ? ChannelPlan::Associate::kNowhere
                                                            : ChannelPlan::Associate::kEverywhere;
    }
    // The samples are used only when there is one for each pixel. The plan keeps a bare pointer to
    // them and does not extend their life.
    if (plan.alpha >= 0 && doc.depth() == 16 && source.fileAlpha16 &&
        source.fileAlpha16->size() == size_t(doc.width()) * size_t(doc.height()))
        plan.fileAlpha16 = source.fileAlpha16.get();
    return plan;
}

void UnassociateAlpha(float* samples, size_t pixels, int channels, int colourChannels, int alphaChannel) {
    for (size_t i = 0; i < pixels; ++i) {
        float* px = samples + i * channels;
        const float alpha = px[alphaChannel];
        // Negated so that a NaN alpha also leaves the pixel as stored. With alpha 0.5 a colour of
        // 0.25 becomes 0.5.
        if (!(alpha >= kLeastDividedAlpha)) continue;
        for (int c = 0; c < colourChannels; ++c) px[c] = static_cast<float>(double(px[c]) / alpha);
    }
}

namespace {

// The pixels of rows [firstRow, endRow) (endRow < 0: up to the last row) and the channels each gets.
struct RowSpan {
    size_t first, pixels;
    int channels;
};
RowSpan SpanOfRows(const host_core::Document& doc, const ChannelPlan& plan, int firstRow, int endRow) {
    if (endRow < 0) endRow = doc.height();
    return {size_t(firstRow) * size_t(doc.width()), size_t(endRow - firstRow) * size_t(doc.width()),
            int(plan.planes.size())};
}

// The samples of rows [firstRow, endRow) (endRow < 0: up to the last row) in the plan's channel order:
// convert(i, px) fills the output pixel px from document pixel i. Every pixel on its own, so the rows are
// shared out among the threads (the display encoding takes a power per sample).
template <typename T, typename Convert>
void ConvertRows(const host_core::Document& doc, const ChannelPlan& plan, int firstRow, int endRow,
                 std::vector<T>& out, const Convert& convert) {
    const RowSpan span = SpanOfRows(doc, plan, firstRow, endRow);
    // Resizing a buffer kept by the caller reuses its memory from band to band.
    out.resize(span.pixels * size_t(span.channels));
    // k counts pixels within the band, while span.first + k counts them in the document. With a
    // width of 100 and rows 10 to 20, k = 5 reads document pixel 1005 and, with 3 channels, writes
    // from out[15].
    detail::ForEachRange(span.pixels, [&](size_t firstPixel, size_t endPixel) {
        for (size_t k = firstPixel; k < endPixel; ++k) convert(span.first + k, &out[k * span.channels]);
    });
}

}  // namespace

std::vector<float> FloatSamples(const host_core::Document& doc, const ChannelPlan& plan, int firstRow,
                                int endRow) {
    std::vector<float> out;
    FloatSamples(doc, plan, firstRow, endRow, out);
    return out;
}

void FloatSamples(const host_core::Document& doc, const ChannelPlan& plan, int firstRow, int endRow,
                  std::vector<float>& out) {
    const size_t planes = size_t(doc.planes());
    const int channels = int(plan.planes.size());
    using Associate = ChannelPlan::Associate;
    ConvertRows(doc, plan, firstRow, endRow, out, [&](size_t i, float* px) {
        for (int c = 0; c < channels; ++c) {
            const size_t s = i * planes + plan.planes[c];
            // The file's own alpha is taken over the document's copy, which has been rounded to
            // the coarser 0..32768 scale. PlanChannels sets it for 16-bit documents alone, so
            // testing it first does not disturb the other depths.
            px[c] = c == plan.alpha && plan.fileAlpha16 ? static_cast<float>((*plan.fileAlpha16)[i] / 65535.0)
                    : doc.depth() == 32                 ? doc.Samples32()[s]
                    : doc.depth() == 16                 ? static_cast<float>(doc.Samples16()[s] / 32768.0)
                                                        : static_cast<float>(doc.Samples8()[s] / 255.0);
        }
        if (plan.associate == Associate::kNowhere) return;
        // The index is valid here, because PlanChannels sets `associate` to something other than
        // kNowhere only when an alpha channel is written.
        const float alpha = px[plan.alpha];
        // Colour that was not divided on reading (luminous pixels) is written as it is.
        if (plan.associate == Associate::kWhereDivided && !(alpha >= kLeastDividedAlpha)) return;
        for (int c = 0; c < 3; ++c) px[c] = static_cast<float>(px[c] * double(alpha));
    });
}

std::vector<uint16_t> IntegerSamples(const host_core::Document& doc, const ChannelPlan& plan, int bits,
                                     int firstRow, int endRow) {
    std::vector<uint16_t> out;
    IntegerSamples(doc, plan, bits, firstRow, endRow, out);
    return out;
}

void IntegerSamples(const host_core::Document& doc, const ChannelPlan& plan, int bits, int firstRow,
                    int endRow, std::vector<uint16_t>& out) {
    const size_t planes = size_t(doc.planes());
    const int channels = int(plan.planes.size());
    ConvertRows(doc, plan, firstRow, endRow, out, [&](size_t i, uint16_t* px) {
        for (int c = 0; c < channels; ++c) {
            const size_t s = i * planes + plan.planes[c];
            uint16_t v = 0;
            if (doc.depth() == 32) {
                // Colour planes are display-encoded; alpha and other planes are not light.
                const float linear = doc.Samples32()[s];
                // The first three channels are colour by the order of the plan. The others are
                // scaled linearly, with negative values and NaN becoming 0.
                v = Quantised(c < 3 ? DisplayEncoded(linear) : (linear > 0.0f ? double(linear) : 0.0), bits);
            } else if (doc.depth() == 16) {
                const uint16_t file = c == plan.alpha && plan.fileAlpha16
                                          ? (*plan.fileAlpha16)[i]
                                          : DocumentToFile16(doc.Samples16()[s]);
                // Goes to 8 bits by way of the file's 16-bit scale, rounding to nearest: the
                // document value 16384 becomes 32768 and then 128.
                v = bits == 8 ? static_cast<uint16_t>((file * 255u + 32767u) / 65535u) : file;
            } else {
                // The factor 257 maps 0..255 exactly onto 0..65535, as 255 * 257 = 65535.
                v = bits == 8 ? doc.Samples8()[s] : static_cast<uint16_t>(doc.Samples8()[s] * 257u);
            }
            px[c] = v;
        }
    });
}

}  // namespace image_io
