// Downloading one large file from the loopback hub through a snapshot, against a plain libcurl
// transfer of the same bytes from the same server in the same run.
//
// What the baseline does and what the snapshot does beyond it is printed first (`comparison`).
//
// Arguments: the file size in MiB, and whether the content is verified against a SHA-256 etag.
// Counters: figure = snapshot MB/s, limit = baseline MB/s, both from the mean time over the
// iterations (never the best); ratio = figure / limit (target >= 0.9). synced_limit = the same
// baseline with an fsync of its file before it closes, and synced_ratio = figure / synced_limit
// (the snapshot makes its file durable, the plain baseline does not). peak_rss_mb = the process's
// peak resident memory during the snapshot alone, rss_growth_mb its rise above the resident memory
// before the snapshot (target: both the same for every file size).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "Hub/HubApi.h"
#include "Hub/HubTestServer.h"

namespace fs = std::filesystem;
using namespace HubTest;

namespace {

const char* const comparison =
    "Baseline (limit): one libcurl GET of the file's address on the content host (the address the\n"
    "snapshot is redirected to), receive buffer 256 KiB like the client's, each received piece\n"
    "written with fwrite into a new file; nothing checked, nothing synced. synced_limit: the same\n"
    "with an fsync of the file before it closes.\n"
    "The snapshot does beyond the baseline: the listing and the HEAD request on the hub, the GET\n"
    "that the hub redirects to the content host, the lock file, the partial file written in 10 MiB\n"
    "blocks, the SHA-256 of the content (verified:1), the sync of the file before it is moved into\n"
    "place, the sync of its folder, and the download record (written, synced, moved into place).\n"
    "All figures are means over the runs; baseline and snapshot take turns at going first.\n\n";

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

double plainTransfer(const std::string& url, const fs::path& target, bool sync) {
    FILE* file = std::fopen(target.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L); // the client's own buffer size
    const auto start = std::chrono::steady_clock::now();
    CURLcode code = curl_easy_perform(curl);
    if (sync && code == CURLE_OK && (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0))
        code = CURLE_WRITE_ERROR;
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
    plainTransfer(contentUrl, work.path() / "plain.bin", false);
    fs::remove(work.path() / "plain.bin");
    api.snapshot("acme/large", "main");

    double plainSeconds = 0;
    double syncedSeconds = 0;
    double snapshotSeconds = 0;
    double peak = 0;
    double growth = 0;
    // The transfers take turns at going first: whichever writes later pays for the dirty pages the
    // earlier one left behind.
    bool plainFirst = true;
    for (auto _ : state) {
        auto runPlain = [&] {
            plainSeconds += plainTransfer(contentUrl, work.path() / "plain.bin", false);
            fs::remove(work.path() / "plain.bin");
            syncedSeconds += plainTransfer(contentUrl, work.path() / "plain.bin", true);
            fs::remove(work.path() / "plain.bin");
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
    state.counters["synced_limit"] = megabytes * iterations / syncedSeconds;
    state.counters["synced_ratio"] = syncedSeconds / snapshotSeconds;
    state.counters["peak_rss_mb"] = peak;
    state.counters["rss_growth_mb"] = growth;
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.SetLabel(std::string(state.range(1) ? "verified" : "unverified") +
                   " snapshot MB/s vs plain libcurl GET + fwrite MB/s, mean of runs");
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

int main(int argc, char** argv) {
    std::fputs(comparison, stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
