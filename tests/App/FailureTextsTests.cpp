// The space a disk-short installation names: what is needed rounded up, what is free rounded down,
// in German notation.

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Services/FailureTexts.h"

#include <gtest/gtest.h>

using namespace Parlandio;

namespace {

TEST(FailureTextsSpace, NeededRoundsUpFreeRoundsDownAndLargeSizesAreInGigabytes) {
    struct Case {
        std::uint64_t needed, free;
        const char* said;
    };
    const Case cases[] = {
        {40'000'001, 20'999'999, "Nötig sind 41 MB, frei sind nur 20 MB."},
        {1'550'000'000, 999'999'999, "Nötig sind 1,6 GB, frei sind nur 999 MB."},
        {3'000'000'000, 2'999'999'999, "Nötig sind 3,0 GB, frei sind nur 2,9 GB."},
    };
    for (const Case& c : cases) {
        dz::InstallFailureDetails details;
        details.folder = "/daten";
        details.neededBytes = c.needed;
        details.availableBytes = c.free;
        const dz::CheckpointInstallError error(dz::InstallFailureKind::diskShort, details, "not enough space");
        EXPECT_EQ(installFailureText(error, WhisperModel::largeTurbo),
                  std::string("„Large v3 Turbo“ kann nicht installiert werden: Nicht genug freier "
                              "Speicherplatz in /daten. ") +
                      c.said);
    }
}

} // namespace
