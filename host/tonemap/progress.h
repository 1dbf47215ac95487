// Progress of tonemap's runs on standard error: a bar that redraws itself on a terminal, plain lines when the
// output goes to a file or a pipe, nothing with --quiet. On a terminal the bar's clock keeps running between
// updates (a long stage does not look hung) and the line never grows wider than the terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tonemap {

class ProgressDisplay {
  public:
    ProgressDisplay(bool quiet, bool terminal);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // A new file; `index` (from 1) of `count` is shown as "file k of n" when there are several.
    void Begin(const std::string& file, int index = 1, int count = 1);
    // The stage ("reading", "filtering", "writing") and the percentage of the whole file.
    void Update(const char* stage, int percent);
    // Ends the bar's line; the next text starts on a line of its own.
    void End();
    // A message of its own line, even while a bar is shown.
    void Message(const std::string& text);

    double Elapsed() const;

  private:
    void DrawBar();  // with mutex_ held
    void EndLocked();
    void Tick();

    bool quiet_;
    bool terminal_;
    bool barShown_ = false;
    int lastPercent_ = -1;
    std::string lastStage_;
    std::string label_;
    std::chrono::steady_clock::time_point start_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread ticker_;
};

// Columns of the terminal standard error goes to (80 when it cannot be told).
int TerminalColumns();

// The bar's line for a terminal `columns` wide, at most columns - 1 characters (a full line would make the
// terminal wrap): the bar narrows first, then the file name loses its beginning.
std::string BarLine(const std::string& label, int percent, const std::string& stage, double seconds,
                    int columns);

}  // namespace tonemap
