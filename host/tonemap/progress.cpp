#include "host/tonemap/progress.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

#include "text/utf8.h"

namespace tonemap {

int TerminalColumns() {
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

std::string BarLine(const std::string& label, int percent, const std::string& stage, double seconds,
                    int columns) {
    char tail[64];
    std::snprintf(tail, sizeof tail, " %3d%% %-9s %.1f s", percent, stage.c_str(), seconds);
    const int room = std::max(columns - 1, 0);
    const int fixed = static_cast<int>(std::string(tail).size());
    // " [" + bar + "]" takes barWidth + 3. The name gives way first, down to its last 20 characters (the
    // file's name and "file k of n"), then the bar, which goes when it would be too short to read.
    const int keptName = std::min(static_cast<int>(label.size()), 20);
    int barWidth = std::clamp(room - fixed - 3 - static_cast<int>(label.size()), 0, 24);
    if (barWidth < 24) barWidth = std::clamp(room - fixed - 3 - keptName, 0, 24);
    if (barWidth < 6) barWidth = 0;
    std::string bar;
    if (barWidth > 0) {
        const int filled = percent * barWidth / 100;
        bar = " [" + std::string(static_cast<size_t>(filled), '#') +
              std::string(static_cast<size_t>(barWidth - filled), '-') + "]";
    }
    std::string name = label;
    const int nameRoom = room - static_cast<int>(bar.size()) - fixed;
    if (static_cast<int>(name.size()) > nameRoom) {
        // Bytes count as columns, which no UTF-8 character exceeds; the cut starts at a character.
        size_t from = nameRoom > 3 ? name.size() - static_cast<size_t>(nameRoom - 3) : name.size();
        while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80) ++from;
        name = nameRoom > 3 ? "..." + name.substr(from) : "";
    }
    std::string line = name + bar + tail;
    if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(room));
    return line;
}

ProgressDisplay::ProgressDisplay(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {
    if (!quiet_ && terminal_) ticker_ = std::thread([this] { Tick(); });
}

ProgressDisplay::~ProgressDisplay() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

// Redraws the bar a few times a second, so that its clock runs while a stage takes its time.
void ProgressDisplay::Tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(250));
        if (!stopping_ && barShown_) DrawBar();
    }
}

void ProgressDisplay::Begin(const std::string& file, int index, int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    label_ =
        count > 1 ? file + " (file " + std::to_string(index) + " of " + std::to_string(count) + ")" : file;
    start_ = std::chrono::steady_clock::now();
    lastPercent_ = -1;
    lastStage_.clear();
}

double ProgressDisplay::Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressDisplay::DrawBar() {
    const std::string line = BarLine(label_, lastPercent_, lastStage_, Elapsed(), TerminalColumns());
    utf8::Print(stderr, "\r\033[K" + line);
    barShown_ = true;
}

void ProgressDisplay::Update(const char* stage, int percent) {
    if (quiet_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    percent = std::clamp(percent, 0, 100);
    if (!terminal_) {
        // A log gets one line per file, when its filtering starts, so that it shows which file a long run
        // is at; the result's line follows on standard output.
        if (lastStage_ != stage && std::string(stage) == "filtering")
            utf8::Print(stderr, label_ + ": filtering\n");
        lastStage_ = stage;
        return;
    }
    if (percent == lastPercent_ && lastStage_ == stage && barShown_) return;
    lastPercent_ = percent;
    lastStage_ = stage;
    DrawBar();
}

void ProgressDisplay::EndLocked() {
    if (barShown_) {
        utf8::Print(stderr, "\r\033[K");
        barShown_ = false;
    }
}

void ProgressDisplay::End() {
    std::lock_guard<std::mutex> lock(mutex_);
    EndLocked();
}

void ProgressDisplay::Message(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndLocked();
    utf8::Print(stderr, text + "\n");
}

}  // namespace tonemap
