// Downloading one large file from the loopback hub through the snapshot path (listing, HEAD,
// redirect to the content host, ranged GET into the partial file, SHA-256 check, move, record),
// against a plain libcurl transfer of the same bytes into a file in the same run.
//
// Arguments: the file size in MiB, and whether the content is verified against a SHA-256 etag.
// Counters: figure = snapshot MB/s, limit = plain libcurl MB/s with the client's receive buffer
// size (256 KiB), both from the mean time over the iterations; ratio = figure / limit (target
// >= 0.9); best_ratio the same from the fastest iteration of each. peak_rss_mb = the
// process's peak resident memory during the snapshot alone, rss_growth_mb its rise above the
// resident memory before the snapshot (target: both the same for every file size).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"

namespace fs = std::filesystem;
using namespace HubTest;

namespace {

// Resets the peak-resident-memory mark of this process (Linux 4.0 and later).
void resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double statusMegabytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
}

std::size_t writeToFile(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

double plainTransfer(const std::string& url, const fs::path& target) {
    FILE* file = std::fopen(target.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L); // the client's own buffer size
    const auto start = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_cleanup(curl);
    std::fclose(file);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
    return seconds;
}

void BM_SnapshotAgainstPlainTransfer(benchmark::State& state) {
    const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) << 20;
    TemporaryFolder fixtures;
    TemporaryFolder work;
    writePatternFile(fixtures.path() / "models" / "acme" / "large" / "model.bin", size, 5);
    TestHubServer server(fixtures.path());
    server.setLfsThreshold(1 << 20);
    const std::string digest =
        TestHubServer::sha256Hex(fixtures.path() / "models" / "acme" / "large" / "model.bin");
    const std::string contentUrl = server.contentOrigin() + "/content/" + digest;
    // Second argument 0: the server's etag is no SHA-256, so the client has nothing to verify the
    // content against; this isolates what the verification costs.
    if (state.range(1) == 0) {
        server.configure(
            [](Faults& faults) { faults.etagOverride["model.bin"] = "\"" + std::string(40, 'e') + "\""; });
    }
    const Hub::HubApi api(work.path() / "cache", std::string(), server.endpoint(), false, false);
    // One untimed round first: the server computes the file's digest on its first HEAD, and the
    // served file and the allocator warm up.
    plainTransfer(contentUrl, work.path() / "plain.bin");
    fs::remove(work.path() / "plain.bin");
    api.snapshot("acme/large", "main");

    double plainSeconds = 0;
    double snapshotSeconds = 0;
    double fastestPlain = 1e9;
    double fastestSnapshot = 1e9;
    double peak = 0;
    double growth = 0;
    // The two transfers take turns at going first: whichever writes second pays for the dirty pages
    // the first one left behind.
    bool plainFirst = true;
    for (auto _ : state) {
        auto runPlain = [&] {
            const double plain = plainTransfer(contentUrl, work.path() / "plain.bin");
            fs::remove(work.path() / "plain.bin");
            plainSeconds += plain;
            fastestPlain = std::min(fastestPlain, plain);
        };
        auto runSnapshot = [&] {
            fs::remove_all(work.path() / "cache");
            resetPeakResident();
            const double before = statusMegabytes("VmRSS:");
            const auto start = std::chrono::steady_clock::now();
            api.snapshot("acme/large", "main");
            const double snapshot =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            snapshotSeconds += snapshot;
            fastestSnapshot = std::min(fastestSnapshot, snapshot);
            peak = std::max(peak, statusMegabytes("VmHWM:"));
            growth = std::max(growth, statusMegabytes("VmHWM:") - before);
        };
        if (plainFirst) {
            runPlain();
            runSnapshot();
        } else {
            runSnapshot();
            runPlain();
        }
        plainFirst = !plainFirst;
    }
    const double megabytes = static_cast<double>(size) / (1 << 20);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["figure"] = megabytes * iterations / snapshotSeconds;
    state.counters["limit"] = megabytes * iterations / plainSeconds;
    state.counters["ratio"] = plainSeconds / snapshotSeconds;
    state.counters["target"] = 0.9;
    state.counters["threads"] = 1;
    state.counters["best_ratio"] = fastestPlain / fastestSnapshot;
    state.counters["peak_rss_mb"] = peak;
    state.counters["rss_growth_mb"] = growth;
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
}

BENCHMARK(BM_SnapshotAgainstPlainTransfer)
    ->ArgNames({"MB", "verified"})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Args({200, 0})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
