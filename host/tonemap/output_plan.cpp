#include "host/tonemap/output_plan.h"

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

// The file a name leads to, as one spelling: absolute, symlinks resolved, "." and ".." gone.
fs::path Identity(const fs::path& p) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) resolved = fs::absolute(p, ec).lexically_normal();
#ifdef _WIN32
    // Names differ only in case on the same file.
    std::wstring text = resolved.wstring();
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    resolved = text;
#endif
    return resolved;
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
