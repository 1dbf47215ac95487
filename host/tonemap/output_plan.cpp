#include "host/tonemap/output_plan.h"

#include <cstdint>
#include <system_error>

#include "fileio/atomic_file.h"
#include "text/utf8.h"

namespace fs = std::filesystem;

namespace tonemap {
namespace {

std::string Quoted(const fs::path& p) {
    std::string text = "'";
    text += utf8::FromPath(p);
    text += '\'';
    return text;
}

// The small letter of a Latin, Greek or Cyrillic capital (the letters of two-byte UTF-8); others as they are.
uint32_t SmallLetter(uint32_t c) {
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x178) return 0xFF;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    // Pairs of capital and small letter side by side.
    const bool evenPairs = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) ||
                           (c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) ||
                           (c >= 0x4D0 && c <= 0x52F);
    const bool oddPairs =
        (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x4C1 && c <= 0x4CE);
    if ((evenPairs && c % 2 == 0) || (oddPairs && c % 2 == 1)) return c + 1;
    return c;
}

// A name as a case-insensitive folder (FAT and exFAT media, SMB shares, casefolded ext4) compares it. Every
// folder is taken to be one, so that two names of one file there are never two outputs.
std::string FoldCase(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c + 32);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size() && (text[i + 1] & 0xC0) == 0x80) {
            const uint32_t small = SmallLetter((uint32_t(c & 0x1F) << 6) | (text[i + 1] & 0x3F));
            out += static_cast<char>(0xC0 | (small >> 6));
            out += static_cast<char>(0x80 | (small & 0x3F));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The file a name leads to, as one spelling: absolute, symlinks resolved, "." and ".." gone, in one case.
fs::path Identity(const fs::path& p) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) resolved = fs::absolute(p, ec).lexically_normal();
#ifdef _WIN32
    std::wstring text = resolved.wstring();
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    resolved = text;
#endif
    return utf8::ToPath(FoldCase(utf8::FromPath(resolved)));
}

bool SameFile(const fs::path& a, const fs::path& b) {
    if (Identity(a) == Identity(b)) return true;
    std::error_code ec;
    // Hard links and other spellings of one existing file.
    return fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec);
}

}  // namespace

PlanResult CheckOutputPlan(const std::vector<PlannedRead>& reads, const std::vector<PlannedWrite>& writes,
                           bool force, std::string& message) {
    for (size_t i = 0; i < writes.size(); ++i) {
        const PlannedWrite& w = writes[i];
        for (const PlannedRead& r : reads) {
            if (!SameFile(w.path, r.path)) continue;
            if (!w.rewrites.empty() && SameFile(w.rewrites, r.path)) continue;
            message = Quoted(w.path) + ", " + w.role + ", would overwrite " + r.role + " " + Quoted(r.path) +
                      "; choose another name or folder";
            return PlanResult::kCollision;
        }
        for (size_t j = 0; j < i; ++j) {
            if (!SameFile(w.path, writes[j].path)) continue;
            message = Quoted(w.path) + " would be written twice, as " + writes[j].role + " and as " + w.role +
                      "; choose another name, folder or --format";
            return PlanResult::kCollision;
        }
    }
    for (const PlannedWrite& w : writes) {
        fs::path resolved;
        std::string reason;
        if (fileio::ResolveReplaceTarget(w.path, resolved, reason)) {
            const bool isProtected = !force && fileio::IsWriteProtected(resolved);
            if (fileio::FolderIsWritable(resolved) && !isProtected) continue;
            const fs::path folder = resolved.has_parent_path() ? resolved.parent_path() : fs::path(".");
            reason = isProtected ? "it is write-protected; pass --force to replace it (it keeps its mode)"
                                 : "the folder " + Quoted(folder) + " is not writable";
        } else if (w.createsFolder && reason.find("does not exist") != std::string::npos) {
            continue;
        }
        message = "cannot write " + Quoted(w.path) + " (" + w.role + "): " + reason;
        return PlanResult::kUnwritable;
    }
    return PlanResult::kOk;
}

}  // namespace tonemap
