#include "host/tonemap/run_guard.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tonemap {
namespace {

std::atomic<bool>* gInterrupted = nullptr;
std::atomic<bool>* gExitAtOnce = nullptr;

extern "C" void OnSignal(int) {
    if (gInterrupted != nullptr) gInterrupted->store(true);
    if (gExitAtOnce != nullptr && gExitAtOnce->load()) {
        static const char kText[] = "tonemap: interrupted; nothing written\n";
#ifdef _WIN32
        _write(2, kText, sizeof kText - 1);
#else
        const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
        (void)written;
#endif
        _exit(130);
    }
}

#ifdef _WIN32
// Ctrl-C and Ctrl-Break stop the run through the filter's abort test (or at once while reading). Closing the
// console ends the process once the handler returns: it waits, so that the run can remove its temporary file
// (the system allows a few seconds).
BOOL WINAPI OnConsoleEvent(DWORD event) {
    OnSignal(SIGINT);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(10000);
    return TRUE;
}
#endif

}  // namespace

void CatchSignals(std::atomic<bool>* interrupted, std::atomic<bool>* exitAtOnce) {
    gInterrupted = interrupted;
    gExitAtOnce = exitAtOnce;
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    std::signal(SIGTERM, OnSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int s : {SIGPIPE, SIGXFSZ}) sigaction(s, &ignore, nullptr);
#endif
}

void OpenClosedStandardDescriptors() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() returns the lowest free number, which is this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
#endif
}

bool HasNoRange(const host_core::Document& doc) {
    const size_t pixels = size_t(doc.width()) * size_t(doc.height());
    const int planes = doc.planes();
    double low = 0, high = 0;
    bool any = false;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3 && c < planes; ++c) {
            const size_t s = i * planes + c;
            const double v = doc.depth() == 32   ? double(doc.Samples32()[s])
                             : doc.depth() == 16 ? double(doc.Samples16()[s])
                                                 : double(doc.Samples8()[s]);
            // The filter works on float luminance times 32768: above about 1e34 it is no number either.
            if (!(v > 0) || !std::isfinite(v) || (doc.depth() == 32 && v * 32768.0 > double(FLT_MAX))) continue;
            if (!any) low = high = v, any = true;
            if (v < low) low = v;
            if (v > high) high = v;
            if (high > low) return false;
        }
    }
    return true;
}

}  // namespace tonemap
