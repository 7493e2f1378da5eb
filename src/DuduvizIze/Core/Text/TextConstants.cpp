/*
 * Holds the table of language names and codes, and strips the wrapping characters from a control
 * token's text. One ordered list of rows is the source of both lookups: the name-to-code map is
 * built from it, and the code set from the map, so a language is added in one place. Each table is
 * a function-local static, built on the first call and then shared by reference. C++ makes that
 * first build thread-safe, and nesting the calls removes any dependence on the initialisation
 * order of globals.
 */
#include "DuduvizIze/Core/Text/TextConstants.h"

namespace dz::Constants {

// Names must be unique here while codes may repeat: "burmese" and "myanmar" both give "my". The
// map built from these rows keeps a single row per name, so a doubled name would lose one of its
// codes without any error.
const std::vector<std::pair<std::string, std::string>>& languageRows() {
    // clang-format off
    static const std::vector<std::pair<std::string, std::string>> rows = {
        {"english", "en"},       {"chinese", "zh"},     {"german", "de"},         {"spanish", "es"},
        {"russian", "ru"},       {"korean", "ko"},      {"french", "fr"},         {"japanese", "ja"},
        {"portuguese", "pt"},    {"turkish", "tr"},     {"polish", "pl"},         {"catalan", "ca"},
        {"dutch", "nl"},         {"arabic", "ar"},      {"swedish", "sv"},        {"italian", "it"},
        {"indonesian", "id"},    {"hindi", "hi"},       {"finnish", "fi"},        {"vietnamese", "vi"},
        {"hebrew", "he"},        {"ukrainian", "uk"},   {"greek", "el"},          {"malay", "ms"},
        {"czech", "cs"},         {"romanian", "ro"},    {"danish", "da"},         {"hungarian", "hu"},
        {"tamil", "ta"},         {"norwegian", "no"},   {"thai", "th"},           {"urdu", "ur"},
        {"croatian", "hr"},      {"bulgarian", "bg"},   {"lithuanian", "lt"},     {"latin", "la"},
        {"maori", "mi"},         {"malayalam", "ml"},   {"welsh", "cy"},          {"slovak", "sk"},
        {"telugu", "te"},        {"persian", "fa"},     {"latvian", "lv"},        {"bengali", "bn"},
        {"serbian", "sr"},       {"azerbaijani", "az"}, {"slovenian", "sl"},      {"kannada", "kn"},
        {"estonian", "et"},      {"macedonian", "mk"},  {"breton", "br"},         {"basque", "eu"},
        {"icelandic", "is"},     {"armenian", "hy"},    {"nepali", "ne"},         {"mongolian", "mn"},
        {"bosnian", "bs"},       {"kazakh", "kk"},      {"albanian", "sq"},       {"swahili", "sw"},
        {"galician", "gl"},      {"marathi", "mr"},     {"punjabi", "pa"},        {"sinhala", "si"},
        {"khmer", "km"},         {"shona", "sn"},       {"yoruba", "yo"},         {"somali", "so"},
        {"afrikaans", "af"},     {"occitan", "oc"},     {"georgian", "ka"},       {"belarusian", "be"},
        {"tajik", "tg"},         {"sindhi", "sd"},      {"gujarati", "gu"},       {"amharic", "am"},
        {"yiddish", "yi"},       {"lao", "lo"},         {"uzbek", "uz"},          {"faroese", "fo"},
        {"haitian creole", "ht"}, {"pashto", "ps"},     {"turkmen", "tk"},        {"nynorsk", "nn"},
        {"maltese", "mt"},       {"sanskrit", "sa"},    {"luxembourgish", "lb"},  {"myanmar", "my"},
        {"tibetan", "bo"},       {"tagalog", "tl"},     {"malagasy", "mg"},       {"assamese", "as"},
        {"tatar", "tt"},         {"hawaiian", "haw"},   {"lingala", "ln"},        {"hausa", "ha"},
        {"bashkir", "ba"},       {"javanese", "jw"},    {"sundanese", "su"},      {"cantonese", "yue"},
        // Aliases of codes above.
        {"burmese", "my"},       {"valencian", "ca"},   {"flemish", "nl"},        {"haitian", "ht"},
        {"letzeburgesch", "lb"}, {"pushto", "ps"},      {"panjabi", "pa"},        {"moldavian", "ro"},
        {"moldovan", "ro"},      {"sinhalese", "si"},   {"castilian", "es"},      {"mandarin", "zh"},
    };
    // clang-format on
    return rows;
}

const std::map<std::string, std::string>& languages() {
    static const std::map<std::string, std::string> table(languageRows().begin(), languageRows().end());
    return table;
}

const std::set<std::string>& languageCodes() {
    static const std::set<std::string> codes = [] {
        std::set<std::string> result;
        // The set swallows the codes that aliases repeat, so 112 names shrink to 100 codes.
        for (const auto& [name, code] : languages()) result.insert(code);
        return result;
    }();
    return codes;
}

// Matches a set of characters, not the sequence "<|": for "<|de|>" `first` is 2 and `last` is 3,
// which gives "de". Such characters between others stay.
std::string trimmingSpecialTokenCharacters(std::string_view text) {
    const auto first = text.find_first_not_of(specialTokenCharacters);
    // Empty text, or text made of wrapping characters alone, gives an empty string. Past this
    // point `last` is always found too.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(specialTokenCharacters);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace dz::Constants
