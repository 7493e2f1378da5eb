// The space a disk-short installation names: what is needed rounded up, what is free rounded down,
// in German notation.

#include "DuduvizIze/Core/CheckpointInstall.h"
#include "Services/FailureTexts.h"

#include <gtest/gtest.h>

using namespace Parlandio;

namespace {

// Both amounts lean to the cautious side, which rounding to the nearest would not do: 40'000'001
// bytes is one byte over 40 MB and reads 41, while 20'999'999 is one byte short of 21 MB and reads
// 20.
TEST(FailureTextsSpace, NeededRoundsUpFreeRoundsDownAndLargeSizesAreInGigabytes) {
    struct Case {
        std::uint64_t needed, free;
        const char* said;
    };
    // Units are decimal, and each amount picks its own: 999'999'999 stays at 999 MB beside a need
    // told in GB. Gigabytes carry one decimal after a comma and round the same way, so
    // 2'999'999'999 free is 2,9. An exact 3'000'000'000 is not raised and reads 3,0.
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

// What stands in the store's way is named, so that the user can remove it: a file where the store
// keeps a folder, and what an earlier installation left with its size.
TEST(FailureTextsStore, WhatStandsInTheStoresWayIsNamed) {
    // One details object serves all four messages in this test, so a field keeps its value until a
    // later step changes it. No size is set yet, and the text for a blocking file mentions none.
    dz::InstallFailureDetails details;
    details.folder = "/home/anna/Documents/modelhub/converted/.cache";
    EXPECT_EQ(installFailureText(dz::CheckpointInstallError(dz::InstallFailureKind::storeBlocked, details, "x"),
                                 WhisperModel::tiny),
              "„Tiny“ kann nicht installiert werden: Im Modellordner steht die Datei "
              "„/home/anna/Documents/modelhub/converted/.cache“, wo ein Ordner sein muss. Bitte entfernen "
              "oder umbenennen, dann erneut laden.");
    // For a leftover, neededBytes carries the size of what lies in the way, not the space an
    // installation needs. It is rounded up too: 17'600'000 bytes reads 18 MB.
    details.folder = "/m/.converting-openai_whisper-tiny";
    details.neededBytes = 17'600'000;
    EXPECT_EQ(installFailureText(dz::CheckpointInstallError(dz::InstallFailureKind::leftoverInTheWay, details, "x"),
                                 WhisperModel::tiny),
              "„Tiny“ kann nicht installiert werden: Der Rest einer früheren Installation, "
              "„/m/.converting-openai_whisper-tiny“ (18 MB), lässt sich nicht löschen. Bitte von Hand löschen "
              "(er gehört vielleicht einem anderen Benutzer), dann erneut laden.");
    // An empty size means that it could not be read. The text has to say so, because "0 MB" would
    // claim that the leftover takes no space.
    details.neededBytes.reset();
    EXPECT_EQ(
        installFailureText(dz::CheckpointInstallError(dz::InstallFailureKind::leftoverInTheWay, details, "x"),
                           WhisperModel::tiny),
        "„Tiny“ kann nicht installiert werden: Der Rest einer früheren Installation, "
        "„/m/.converting-openai_whisper-tiny“ (Größe nicht lesbar), lässt sich nicht löschen. Bitte von "
        "Hand löschen (er gehört vielleicht einem anderen Benutzer), dann erneut laden.");
    // The size is still empty from the step before, yet this message does not speak of one: only
    // the folder matters when it cannot be written to.
    details.folder = "/home/anna/Documents/modelhub/converted/.cache/duduvizize";
    EXPECT_EQ(
        installFailureText(dz::CheckpointInstallError(dz::InstallFailureKind::storeNotWritable, details, "x"),
                           WhisperModel::tiny),
        "„Tiny“ kann nicht installiert werden: In den Ordner "
        "„/home/anna/Documents/modelhub/converted/.cache/duduvizize“ des Modellordners kann nicht "
        "geschrieben werden. Bitte beschreibbar machen (er ist vielleicht schreibgeschützt oder gehört "
        "einem anderen Benutzer), dann erneut laden.");
}

// Leftovers whose size cannot be read are said to be so; the total counts what can be read, as a
// least amount beside them.
TEST(FailureTextsStore, LeftoversAreToldWithTheirSizeOrAsUnreadable) {
    // The opening and the closing sentence are the same for every list that is not empty; the
    // cases below differ only in the total and in the entries between them.
    const std::string prefix = "Reste früherer Installationen ließen sich nicht löschen";
    const std::string suffix = ". Bitte von Hand löschen (sie gehören vielleicht einem anderen Benutzer).";
    // An empty list gives an empty text, not a sentence without entries.
    EXPECT_EQ(leftoversText({}), "");
    // The entries and the total are each rounded up: 35'200'000 reads 36 MB and 1'000'000 reads 1
    // MB, while their sum of 36'200'000 reads 37 MB.
    EXPECT_EQ(leftoversText({{"/m/.leftover-a", 35'200'000}, {"/m/.leftover-b", 1'000'000}}),
              prefix + " und belegen 37 MB: „/m/.leftover-a“ (36 MB), „/m/.leftover-b“ (1 MB)" + suffix);
    // The unreadable entry adds nothing to the sum, so the total stays at 36 MB and is introduced
    // by "mindestens".
    EXPECT_EQ(leftoversText({{"/m/.leftover-a", 35'200'000}, {"/m/.leftover-b", std::nullopt}}),
              prefix +
                  " und belegen mindestens 36 MB: „/m/.leftover-a“ (36 MB), „/m/.leftover-b“ (Größe nicht "
                  "lesbar)" +
                  suffix);
    // With no readable size there is nothing to add up, so the total is left out altogether and
    // the list follows the colon directly.
    EXPECT_EQ(leftoversText({{"/m/.leftover-b", std::nullopt}}),
              prefix + ": „/m/.leftover-b“ (Größe nicht lesbar)" + suffix);
}

} // namespace
