// Image files as documents of the host: reading a file into the document the module is offered, and writing
// a tone-mapped document back in the format its file name asks for.
//
// Reading: float files (OpenEXR half or float, Radiance HDR, PFM, float TIFF) become 32-bit linear documents;
// 16-bit files 16-bit documents (0..65535 rescaled to the host's 0..32768); 8-bit files 8-bit documents,
// which the module refuses, unless the caller asks for 16 bits. An 8- or 16-bit file made a 32-bit document
// has its colour decoded to linear light (see transfer_curve.h). A grayscale file is offered as RGB with
// three equal channels; alpha and further channels are extra planes that the module leaves alone.
//
// Writing: EXR, HDR, PFM (and TIFF with 32 bits) keep linear float; PNG, JPEG and integer TIFF get display
// values: a 32-bit document's linear result encoded with the 1/2.2 exponent, a 16-bit document's samples as
// they are. The file is written to a temporary name beside the target and renamed only when complete.
//
// Two implementations: image_io_formats.cpp (the native build: OpenEXR, libpng, libtiff and libjpeg) and
// image_io_win32.cpp (single-header readers and writers, the Windows build: no TIFF, OpenEXR without DWA
// compression, no metadata carried over). image_io_common.cpp and float_files.cpp (Radiance HDR, PFM) hold
// what both share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/core/document.h"

namespace image_io {

enum class DepthRequest { kAuto, k16, k32 };

// How the colour of a file with alpha is taken (--alpha): as the file says (OpenEXR, and TIFF marked so,
// hold colour associated with alpha; PNG and TIFF straight colour), or as the caller says.
enum class AlphaRequest { kAsFileSays, kAssociated, kStraight, kIgnore };

// How a document's colour relates to its alpha plane, as read.
enum class ColourAlpha {
    kNone,        // no alpha plane
    kAssociated,  // associated colour: divided by alpha on reading where alpha >= kLeastDividedAlpha
    kStraight,    // straight colour, as stored
    kIgnored,     // colour as stored; the alpha plane is kept but never applied to it
};

// Associated colour is only divided by an alpha of at least 1/256, the finest step of an 8-bit alpha.
// Below it a pixel is all but uncovered: what it holds is light it emits (OpenEXR's luminous pixels, such
// as flames and reflections on glass), which is kept as stored; dividing would multiply it by up to the
// reciprocal of a rounding residue (10^7 and more), and a few such pixels would set the tone curve of the
// whole picture.
constexpr float kLeastDividedAlpha = 1.0f / 256.0f;

// What a file said about itself.
struct FileDescription {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string sampleType;                // "float", "half", "uint16", ...
    std::shared_ptr<const void> metadata;  // the reading library's own record, carried over when writing
    // One name per document plane: "R", "G", "B", then the file's further channels ("A", "Z", ...). Empty
    // for a document not read from a file: its fourth plane counts as alpha.
    std::vector<std::string> planeNames;
    int alphaPlane = -1;  // the document plane that is alpha, -1 when none
    ColourAlpha colourAlpha = ColourAlpha::kNone;
    // A 16-bit file's own alpha samples (0..65535), written back in place of the document's alpha plane,
    // which holds them on the host's 0..32768 scale; empty otherwise.
    std::shared_ptr<const std::vector<uint16_t>> fileAlpha16;
    std::vector<float> chromaticities;  // x, y of red, green, blue and white when the file names them
    std::vector<uint8_t> iccProfile;    // the file's ICC profile, when it has one
    std::string colourSpace;            // the reading library's name of the encoding ("sRGB", "Linear", ...)
};

struct LoadedImage {
    host_core::Document document;
    FileDescription file;
    std::string formatName;      // "openexr", "png", ...
    bool grayscale = false;      // one colour channel, offered as three equal ones
    bool promoted = false;       // an 8-bit or float file converted to the requested depth
    bool latLong = false;        // an OpenEXR file that says it is a latitude-longitude environment map
    double clippedAboveOne = 0;  // a float file made 16-bit: the fraction of its samples above 1.0, clipped
    std::string decodedFrom;     // an 8- or 16-bit file made float: the curve its colour was decoded from
    int images = 1;              // the images the file holds (OpenEXR parts, TIFF pages); the first is read
};

// One of the filter's three work buffers for `pixels` pixels: at least 4/3 of the pixels as floats, so the
// reading can refuse what the filter could not take.
constexpr uint64_t FilterBufferBytes(uint64_t pixels) {
    return pixels * 4 * 1332 / 1000;
}

// False with a one-line message (naming the file and what to do) in `error`. Only regular files are read; a
// size the filter cannot take, or that needs more than `memoryLimit` bytes (0: no limit) or this computer's
// memory, and a file too short for its size are refused before any pixel is read. A truncated or damaged
// file is an error, never an image with black rows.
bool ReadImage(const std::filesystem::path& path, DepthRequest depth, LoadedImage& image, std::string& error,
               int64_t memoryLimit = 0, AlphaRequest alpha = AlphaRequest::kAsFileSays);

enum class OutputKind { kFloat, kInteger };

struct OutputFormat {
    std::string extension;  // lower case, with the dot
    OutputKind kind = OutputKind::kInteger;
    int bits = 16;              // 8 or 16 for integer files, 16 (half) or 32 for float files
    bool keepsAlpha = true;     // HDR, PFM and JPEG files hold colour only
    int quality = 95;           // JPEG quality 1..100
    int pngLevel = 1;           // zlib level of PNG files, 0..9
    std::string method;         // EXR and TIFF compression method (lower case)
    bool carryMetadata = true;  // metadata of the source that describes the picture is carried over
    std::string settingsNote;   // how the picture was made, added to the file's description ("": none)
};

struct WriteOptions {
    int bits = 0;             // 0: the format's best; 8 or 16 for integer files; 32 makes TIFF float
    bool half = false;        // half floats for EXR files
    int quality = 0;          // JPEG quality 1..100; 0: the default (95)
    std::string compression;  // empty: the format's default; a zlib level for PNG, a method for EXR/TIFF
};

// Threads for reading, converting and writing files (0: one per core).
void SetImageThreads(int threads);

// The format written for `path`, from its extension. False with a message for an extension it cannot
// write or an option that does not fit it.
bool OutputFormatFor(const std::filesystem::path& path, const WriteOptions& options, OutputFormat& format,
                     std::string& error);

// The document planes a file of that format gets, with their names: the colour always, then each further
// plane the format can hold with its name (OpenEXR: all; TIFF: alpha, and channels named as a reader names
// them, "channel4"; PNG: alpha only; JPEG, HDR, PFM: none).
struct ChannelPlan {
    std::vector<int> planes;
    std::vector<std::string> names;
    int alpha = -1;                    // index in `planes` of the alpha channel, -1 when none is written
    std::vector<std::string> dropped;  // names of the planes the format cannot hold
    std::string droppedWhy;            // why, where the format holds some further channels ("" otherwise)
    // OpenEXR holds colour associated with alpha: multiplied where it was divided on reading (associated
    // colour), everywhere (straight colour), or nowhere (alpha ignored, or a format of straight colour).
    enum class Associate { kNowhere, kWhereDivided, kEverywhere } associate = Associate::kNowhere;
    const std::vector<uint16_t>* fileAlpha16 = nullptr;  // the source's own 16-bit alpha, when kept
};
ChannelPlan PlanChannels(const OutputFormat& format, const host_core::Document& doc,
                         const FileDescription& source);

// A file's straight colour from colour associated with alpha: each colour sample divided by the pixel's
// alpha where alpha is at least kLeastDividedAlpha, kept as stored elsewhere (interleaved samples; colour
// channels come first).
void UnassociateAlpha(float* samples, size_t pixels, int channels, int colourChannels, int alphaChannel);

// The samples of a file of that format, from the tone-mapped document (interleaved, the plan's planes),
// for the rows from `firstRow` up to `endRow` (-1: the last). Float files get linear values (a 16-bit
// document's samples / 32768), with the colour multiplied by alpha as the plan says; integer files display
// values.
std::vector<float> FloatSamples(const host_core::Document& doc, const ChannelPlan& plan, int firstRow = 0,
                                int endRow = -1);
std::vector<uint16_t> IntegerSamples(const host_core::Document& doc, const ChannelPlan& plan, int bits,
                                     int firstRow = 0, int endRow = -1);
// The same into a caller's buffer, reused band after band.
void FloatSamples(const host_core::Document& doc, const ChannelPlan& plan, int firstRow, int endRow,
                  std::vector<float>& out);
void IntegerSamples(const host_core::Document& doc, const ChannelPlan& plan, int bits, int firstRow,
                    int endRow, std::vector<uint16_t>& out);

// The fraction of a file written so far, 0 to 1.
using WriteProgress = std::function<void(double)>;

// Writes `doc` to `path` through a temporary file beside it. `cancel`, when set while the pixels are
// written, stops and discards the file instead of renaming it (Ctrl-C during writing); `progress` hears
// how far the writing got (native build: every band of rows). The planes and their names
// follow PlanChannels; metadata of `source` that describes the picture rather than its old encoding is
// carried over. False with a message in `error`; no file is left behind on failure.
bool WriteImage(const std::filesystem::path& path, const OutputFormat& format, const host_core::Document& doc,
                const FileDescription& source, const std::atomic<bool>* cancel, bool& cancelled,
                std::string& error, const WriteProgress& progress = {});

// 0..65535 of a file <-> 0..32768 of the host, rounded to nearest.
inline uint16_t FileToDocument16(uint32_t v) {
    return static_cast<uint16_t>((v * 32768u + 32767u) / 65535u);
}
inline uint16_t DocumentToFile16(uint32_t v) {
    const uint32_t c = v > 32768u ? 32768u : v;
    return static_cast<uint16_t>((c * 65535u + 16384u) / 32768u);
}

}  // namespace image_io
