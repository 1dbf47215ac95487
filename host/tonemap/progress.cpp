#include "host/tonemap/progress.h"

#include <algorithm>
#include <cstdio>

#include "text/utf8.h"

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
        char tail[96];
        std::snprintf(tail, sizeof tail, " [%s] %3d%% %-9s %.1f s", bar.c_str(), percent, stage, Elapsed());
        utf8::Print(stderr, "\r\033[K" + file_ + tail);
        barShown_ = true;
    } else {
        char tail[64];
        std::snprintf(tail, sizeof tail, ": %s %d%% (%.1f s)\n", stage, percent, Elapsed());
        utf8::Print(stderr, file_ + tail);
    }
}

void ProgressDisplay::End() {
    if (barShown_) {
        utf8::Print(stderr, "\r\033[K");
        barShown_ = false;
    }
}

void ProgressDisplay::Message(const std::string& text) {
    End();
    utf8::Print(stderr, text + "\n");
}

}  // namespace tonemap
