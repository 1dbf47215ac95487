#include "host/tonemap/progress.h"

#include <algorithm>
#include <cstdio>

namespace tonemap {

void ProgressDisplay::Begin(const std::string& file) {
    file_ = file;
    start_ = std::chrono::steady_clock::now();
    lastPercent_ = -1;
    lastStage_.clear();
}

double ProgressDisplay::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressDisplay::Update(const char* stage, int percent) {
    if (quiet_) return;
    percent = std::clamp(percent, 0, 100);
    // Plain lines only when something changed, so that a log stays short.
    if (!terminal_ && percent == lastPercent_ && lastStage_ == stage) return;
    lastPercent_ = percent;
    lastStage_ = stage;
    if (terminal_) {
        constexpr int kWidth = 24;
        const int filled = percent * kWidth / 100;
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(kWidth - filled), '-');
        std::fprintf(stderr, "\r\033[K%s [%s] %3d%% %-9s %.1f s", file_.c_str(), bar.c_str(), percent, stage,
                     Elapsed());
        barShown_ = true;
    } else {
        std::fprintf(stderr, "%s: %s %d%% (%.1f s)\n", file_.c_str(), stage, percent, Elapsed());
    }
    std::fflush(stderr);
}

void ProgressDisplay::End() {
    if (barShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        barShown_ = false;
    }
}

void ProgressDisplay::Message(const std::string& text) {
    End();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace tonemap
