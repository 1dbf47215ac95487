// Running the real tonemap binary from a test: its exit status and what it printed.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tonemap_test {

struct Result {
    int code = -1;
    std::string out, err;
    long peakKiB = 0;  // the most memory the run held (resident, from what the caller held when it forked)
};

inline std::string ReadText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

struct RunOptions {
    std::function<void(pid_t)> whileRunning;  // called in the test once the program started
    std::function<void()> inChild;            // called in the child before the program starts (limits, ...)
    bool closedStdout = false;                // standard output a pipe nobody reads
};

// Runs tonemap with `args` in `dir`; standard output and error go to files, standard input is empty.
inline Result RunTonemap(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         const RunOptions& options = {}) {
    const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
    int pipeEnds[2] = {-1, -1};
    if (options.closedStdout && pipe(pipeEnds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        FILE* o = options.closedStdout ? stdout : std::freopen(out.c_str(), "w", stdout);
        FILE* e = std::freopen(err.c_str(), "w", stderr);
        FILE* i = std::freopen("/dev/null", "r", stdin);
        if (!o || !e || !i) _exit(127);
        if (options.closedStdout) {
            dup2(pipeEnds[1], STDOUT_FILENO);
            close(pipeEnds[0]);
            close(pipeEnds[1]);
        }
        if (options.inChild) options.inChild();
        std::vector<char*> argv;
        std::string binary = TONEMAP_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    if (options.closedStdout) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
    }
    if (options.whileRunning) options.whileRunning(pid);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Result r;
    r.peakKiB = usage.ru_maxrss;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadText(out);
    r.err = ReadText(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

}  // namespace tonemap_test
