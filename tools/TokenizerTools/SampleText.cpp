#include "TokenizerTools/SampleText.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <unordered_set>

namespace TokenizerTools {

const std::vector<std::string>& germanSentences() {
    // Built on the first call and kept until the program ends, so references handed out stay
    // valid. generateText picks sentences by index and by the length of the list, so even
    // reordering or appending changes its text for a given seed.
    static const std::vector<std::string> sentences{
        "Guten Morgen, ich möchte heute einen Brief an meine Großmutter schreiben.",
        "Die Straße vor unserem Haus wird nächste Woche für drei Tage gesperrt.",
        "Können Sie mir bitte sagen, wie spät es ist?",
        "Das Wetter in München ist überraschend schön für diese Jahreszeit.",
        "Wir treffen uns um halb acht am Bahnhof und fahren gemeinsam nach Köln.",
        "Die Übersetzung des Vertrags muss bis Freitag fertig sein.",
        "Mein Bruder hat gestern ein gebrauchtes Fahrrad für fünfzig Euro gekauft.",
        "Bitte schließen Sie alle Fenster, bevor Sie das Büro verlassen.",
        "Im Frühling blühen die Äpfel und Kirschen in unserem Garten.",
        "Der Zug nach Hamburg hat leider zwanzig Minuten Verspätung.",
        "Ich würde gern ein Glas Wasser und eine Tasse Kaffee bestellen.",
        "Die Kinder spielen draußen im Schnee, obwohl es sehr kalt ist.",
        "Könnten wir die Besprechung auf Donnerstagnachmittag verschieben?",
        "Die Präsentation war ausführlich, aber die Ergebnisse überzeugen noch nicht.",
        "Fußgänger müssen an der Ampel warten, bis sie grün zeigt.",
        "Unsere Nachbarn feiern am Samstag ihren fünfundzwanzigsten Hochzeitstag.",
        "Ärzte empfehlen, täglich mindestens dreißig Minuten spazieren zu gehen.",
        "Das Öl muss regelmäßig gewechselt werden, sonst leidet der Motor.",
        "Der Bürgermeister eröffnete die neue Bibliothek mit einer kurzen Rede.",
        "Schreib mir eine Nachricht, sobald du zu Hause angekommen bist.",
        "Die Diktiersoftware erkennt auch längere Sätze mit Umlauten und dem Eszett.",
        "Gestern Abend haben wir einen spannenden Film über die Alpen gesehen.",
        "Die Rechnung beträgt insgesamt einhundertzwölf Euro und dreißig Cent.",
        "Vergiss nicht, die Blumen auf dem Balkon zu gießen.",
        "Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich.",
        "Das Projekt wurde erfolgreich abgeschlossen und alle sind zufrieden.",
        "Hast du schon die neuen Öffnungszeiten der Apotheke gelesen?",
        "Wir müssen noch Brot, Käse, Äpfel und Milch einkaufen.",
    };
    return sentences;
}

const std::vector<std::string>& englishSentences() {
    static const std::vector<std::string> sentences{
        "The quick brown fox jumps over the lazy dog.",
        "Please send me the report before the end of the week.",
        "We are planning a short trip to the mountains next month.",
        "Could you repeat the last sentence a little more slowly?",
        "The meeting has been moved to Thursday afternoon at three o'clock.",
        "She's been working on this project for almost two years now.",
        "I don't think we'll have enough time to finish everything today.",
        "The weather forecast says it will rain for the rest of the weekend.",
        "Our new office is located right next to the central station.",
        "They've already ordered the food, so we can start in a minute.",
        "Dictation works best when you speak clearly and at a steady pace.",
        "The library opens at nine in the morning and closes at eight.",
        "He bought a second-hand bicycle for fifty dollars yesterday.",
        "Let's meet at the cafe around the corner after work.",
        "The results of the experiment were surprising, but convincing.",
        "Remember to water the plants on the balcony while I'm away.",
        "Thank you very much for your help with the translation.",
        "The train to London is delayed by twenty minutes.",
        "Every sentence should be transcribed without losing a single word.",
        "Numbers such as 1984, 3.14 and 42 appear in many texts.",
    };
    return sentences;
}

std::string generateText(std::size_t bytes, unsigned seed) {
    // The standard fixes this engine's number sequence, and the code takes plain remainders of it
    // instead of using a distribution, whose results may differ between libraries. Each draw below
    // moves the sequence on, so adding, removing or reordering one changes all the text after it.
    std::mt19937 random(seed);
    const auto& german = germanSentences();
    const auto& english = englishSentences();
    std::string text;
    // The loop stops only after a whole sentence, so the text can run past `bytes`; the 256 extra
    // leave room for the last sentence with its number and line break.
    text.reserve(bytes + 256);
    std::size_t inParagraph = 0;
    while (text.size() < bytes) {
        // One remainder in three selects English, so about two thirds of the sentences are German.
        const bool useGerman = random() % 3 != 0;
        const auto& pool = useGerman ? german : english;
        if (inParagraph > 0) text += ' ';
        text += pool[random() % pool.size()];
        // The number (0 to 9999) is drawn only when this one-in-seven case occurs, so the case
        // costs two draws and the others one.
        if (random() % 7 == 0) text += " " + std::to_string(random() % 10000);
        // The limit is drawn anew after each sentence, between 4 and 8: a paragraph never ends
        // before its fourth sentence and always by its eighth, unless the text ends first.
        if (++inParagraph >= 4 + random() % 5) {
            text += '\n';
            inParagraph = 0;
        }
    }
    return text;
}

// Gathers the files first, then reads them line by line into paragraphs that may run across file
// boundaries. `linesPerParagraph` must be at least 1, as it serves as a divisor.
std::vector<std::string> installedCopyrightParagraphs(std::size_t maxBytes, std::size_t linesPerParagraph) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a missing or unreadable folder yields an empty iteration instead of an
    // exception, and the result is then an empty list.
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/doc", error)) {
        const auto file = entry.path() / "copyright";
        if (std::filesystem::is_regular_file(file, error)) files.push_back(file);
    }
    // Directory order is unspecified; sorting makes the same set of files give the same text, and
    // decides which of them are used before `maxBytes` is reached.
    std::sort(files.begin(), files.end());
    std::unordered_set<std::string> seen;
    std::vector<std::string> paragraphs;
    std::string paragraph;
    std::size_t total = 0, lines = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        // The size is checked before a line is read, so the last line may carry the total past
        // `maxBytes`; the files after that are opened but add nothing.
        for (std::string line; total < maxBytes && std::getline(in, line);) {
            // The set spans all files, so a licence line shared by many packages counts once, at
            // its first appearance.
            if (line.find_first_not_of(" \t") == std::string::npos || !seen.insert(line).second) continue;
            paragraph += line;
            paragraph += '\n';
            total += line.size() + 1;
            if (++lines % linesPerParagraph == 0)
                paragraphs.push_back(std::move(paragraph)), paragraph.clear();
        }
    }
    // Keeps the last group when it has fewer than `linesPerParagraph` lines.
    if (!paragraph.empty()) paragraphs.push_back(std::move(paragraph));
    return paragraphs;
}

} // namespace TokenizerTools
