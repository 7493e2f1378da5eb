// What the accessibility calls add to an insertion and to a correction in a large document:
// mousepad holding 1 MB of text on a private X server, with the accessibility bus started through
// a private session bus as a Debian desktop starts it. The figures are the calls' own time per
// insertion (the character before the caret, then the text put in) and per correction (the check
// that the dictation stands before the caret, and its selection); the budget is 100 ms.
#include "DesktopTestTools/AccessibilitySession.h"
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/XvfbServer.h"
#include "Platform/Desktop/AtspiTextTarget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

using namespace ParlandioTest;

namespace {

constexpr double budgetMs = 100;

// Setup stops at the first failure and leaves its reason in problem; an empty problem means the
// desk is usable. Until then application, bus and target may be null, so check problem before
// using them. Members are destroyed in reverse order, so the X server, declared first, outlasts
// everything that draws on it.
struct Desk {
    XvfbServer xvfb;
    std::unique_ptr<QApplication> application;
    std::unique_ptr<PrivateSessionBus> bus;
    QTemporaryDir dir;
    QProcess mousepad;
    std::unique_ptr<Platform::Desktop::AtspiTextTarget> target;
    std::string problem;

    // Answers the exit code, or -1 when the program could not be started, so a caller testing for
    // 0 catches both.
    static int run(const QStringList& arguments) {
        QProcess process;
        process.start("xdotool", arguments);
        if (!process.waitForStarted()) return -1;
        waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20000);
        return process.exitCode();
    }

    Desk() {
        if (!xvfb.running()) {
            problem = "no Xvfb";
            return;
        }
        if (QStandardPaths::findExecutable("mousepad").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty() || !accessibilityBusAvailable()) {
            problem = "mousepad, xdotool or the accessibility bus launcher is missing";
            return;
        }
        application = xvfb.startApplication();
        bus = std::make_unique<PrivateSessionBus>();
        // Comes before the target is built, and mousepad later gets the same bus's environment:
        // both sides have to meet on one bus.
        bus->useInThisProcess();
        const QString file = dir.filePath("gross.txt");
        {
            // The inner scope closes the file, and so flushes it, before mousepad opens it.
            QFile big(file);
            big.open(QIODevice::WriteOnly);
            const QByteArray line = "Ein Satz mit einigen Wörtern, wie ihn jemand diktiert haben könnte.\n";
            // Whole lines only: at 70 bytes of UTF-8 each, the loop ends after 14980 lines,
            // 1048600 bytes, just past 1 MB.
            for (qint64 written = 0; written < 1024 * 1024; written += line.size()) big.write(line);
            // No newline follows, so the last character is the "e" that the readiness check below
            // waits for.
            big.write("Ende");
        }
        // Follows the focus from the start, as the application does.
        target = std::make_unique<Platform::Desktop::AtspiTextTarget>();
        mousepad.setProcessEnvironment(bus->environment());
        mousepad.start("mousepad", {file});
        if (run({"search", "--sync", "--onlyvisible", "--name", "gross.txt", "windowfocus", "--sync"}) != 0) {
            problem = "mousepad did not show its window";
            return;
        }
        run({"key", "ctrl+End"});
        // An "e" proves two things at once: the text can be read over the bus, and ctrl+End has
        // moved the caret, since nothing stands before it at the start of the file.
        if (!waitUntil([&] { return target->characterBeforeInsertion() == std::optional<std::string>("e"); },
                       30000))
            problem = "mousepad's text is not reachable over the accessibility bus";
    }

    ~Desk() {
        target.reset();
        mousepad.terminate();
        if (!mousepad.waitForFinished(3000)) mousepad.kill();
        mousepad.waitForFinished();
    }
};

// Built on first use and shared by both benchmarks, so text and caret carry over from one to the
// next, and a failed setup is not tried again.
Desk& desk() {
    static Desk instance;
    return instance;
}

// The ratio rests on the mean alone: 400 ms over 20 iterations gives a figure of 20 and a ratio of
// 0.2. The worst call is only shown beside it.
void report(benchmark::State& state, double totalMs, double worstMs, const char* what) {
    const double mean = totalMs / double(state.iterations());
    state.counters["figure"] = mean;
    state.counters["worst_ms"] = worstMs;
    state.counters["limit"] = budgetMs;
    state.counters["ratio"] = mean / budgetMs;
    state.counters["target"] = 1.0;
    state.SetLabel(std::string(what) + ", ms per call in mousepad holding 1 MB (at most)");
}

void BM_InsertionIntoMousepad(benchmark::State& state) {
    auto& d = desk();
    if (!d.problem.empty()) {
        state.SkipWithError(d.problem.c_str());
        return;
    }
    double total = 0, worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto before = d.target->characterBeforeInsertion();
        // The space depends on the character just read, so both calls belong in the timed span:
        // after "Ende" the text becomes "Ende Diktat".
        const bool done = d.target->replaceSelection(before && !before->empty() ? " Diktat" : "Diktat");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            state.SkipWithError("the insertion failed");
            return;
        }
        total += ms;
        worst = std::max(worst, ms);
    }
    report(state, total, worst, "insertion: character before the caret and the text put in");
}
// The fixed count bounds the growth of the text, 7 bytes per insertion here. Real time counts
// because the work is partly done in mousepad's process.
BENCHMARK(BM_InsertionIntoMousepad)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorrectionInMousepad(benchmark::State& state) {
    auto& d = desk();
    if (!d.problem.empty()) {
        state.SkipWithError(d.problem.c_str());
        return;
    }
    d.target->replaceSelection(" Diktat");
    double total = 0, worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // Nothing replaces the selection between iterations, so every pass after the first must
        // find the dictation while it is already selected.
        const auto check = d.target->selectBeforeCaret("Diktat");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (check != Platform::Desktop::EditableTextTarget::CaretCheck::selected) {
            state.SkipWithError("the dictation was not selected");
            return;
        }
        total += ms;
        worst = std::max(worst, ms);
    }
    report(state, total, worst, "correction: the dictation found before the caret and selected");
}
BENCHMARK(BM_CorrectionInMousepad)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
