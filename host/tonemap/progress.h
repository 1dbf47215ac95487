// Progress of tonemap's runs on standard error: a bar that redraws itself on a terminal, plain lines when the
// output goes to a file or a pipe, nothing with --quiet.
#pragma once

#include <chrono>
#include <string>

namespace tonemap {

class ProgressDisplay {
  public:
    ProgressDisplay(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {}

    void Begin(const std::string& file);
    // The stage ("reading", "filtering", "writing") and the percentage of the whole file.
    void Update(const char* stage, int percent);
    // Ends the bar's line; the next text starts on a line of its own.
    void End();
    // A message of its own line, even while a bar is shown.
    void Message(const std::string& text);

    double Elapsed() const;

  private:
    bool quiet_;
    bool terminal_;
    bool barShown_ = false;
    int lastPercent_ = -1;
    std::string lastStage_;
    std::string file_;
    std::chrono::steady_clock::time_point start_{};
};

}  // namespace tonemap
