/*
 * Builds a complete byte-level BPE tokenizer in memory and hands it out as JSON text or writes it
 * to a folder. The vocabulary grows in three steps whose order fixes the ids: the 256 byte
 * characters, the merges learned from the sample sentences, then two-character merges up to the
 * first special id. The result is serialized once per process together with the special tokens,
 * and later calls share it. Ordered maps and fixed tie-breaking keep the output reproducible, and
 * the renumbering helper relies on the exact compact JSON layout written here.
 */
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include "Hub/Config.h"
#include "Platform/Foundation/Json.h"
#include "TokenizerTools/SampleText.h"
#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/PreTokenizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace TokenizerTools {

namespace {

// Regular ids start at 0, so the first special id is also their count: 50257 tokens, of which 256
// are byte characters and 50001 come from merges.
constexpr int regularVocabularySize = WhisperIds::endOfText; // ids 0 ... 50256

// The byte characters in the order byte-level vocabularies list them: the printable bytes
// first, then the others; the blank's character lands on id 220.
std::vector<std::string> byteAlphabet() {
    const auto& encoder = Tokenizers::byteEncoder();
    std::vector<std::string> out;
    // This pass yields 94 + 12 + 82 = 188 characters. The second pass starts with bytes 0x00 to
    // 0x20, which puts the blank (0x20) at 188 + 32 = 220.
    for (int b = 0; b < 256; ++b) {
        if ((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF))
            out.push_back(encoder[b]);
    }
    for (int b = 0; b < 256; ++b) {
        if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF))) {
            out.push_back(encoder[b]);
        }
    }
    return out;
}

// `tokens` and `ids` mirror each other: a token's index in the first is its value in the second.
// `merges` holds id pairs in rank order, since BPE applies earlier merges first.
struct Vocabulary {
    std::vector<std::string> tokens; // by id
    std::unordered_map<std::string, int> ids;
    std::vector<std::pair<int, int>> merges;

    // Returns the existing id when the token is already known, so a text reached through two
    // different merges keeps one id and does not make the vocabulary grow.
    int add(const std::string& token) {
        const auto [it, inserted] = ids.emplace(token, static_cast<int>(tokens.size()));
        if (inserted) tokens.push_back(token);
        return it->second;
    }
};

// Learns merges from the sample sentences: the most frequent neighbouring pair first (ties by the
// smaller ids), while a pair occurs at least twice.
void learnMerges(Vocabulary& vocab) {
    const Tokenizers::ByteLevelPreTokenizer preTokenizer{Hub::Config()};
    // An ordered map, so that the words are visited in the same order on every run. Counting
    // distinct words lets each one be processed once below, weighted by its count.
    std::map<std::string, int> wordCounts;
    for (const auto* sentences : {&germanSentences(), &englishSentences()}) {
        for (const auto& sentence : *sentences) {
            for (const auto& word : preTokenizer.preTokenize(sentence, {})) ++wordCounts[word];
        }
    }
    std::vector<std::pair<std::vector<int>, int>> words;
    for (const auto& [word, count] : wordCounts) {
        std::vector<int> symbols;
        std::size_t i = 0;
        while (i < word.size()) {
            // A byte character is one or two UTF-8 bytes long, and its first byte tells which. A
            // wrong split would make the lookup below throw, as the vocabulary holds just the byte
            // characters at this point.
            const std::size_t length =
                (static_cast<unsigned char>(word[i]) < 0x80) ? 1 : 2; // byte characters
            symbols.push_back(vocab.ids.at(word.substr(i, length)));
            i += length;
        }
        words.emplace_back(std::move(symbols), count);
    }
    // Each round recounts all pairs, merges the best one throughout the words and records it. A
    // round shortens at least one word, so the loop ends even when the merged text was already a
    // token.
    while (static_cast<int>(vocab.tokens.size()) < regularVocabularySize) {
        std::map<std::pair<int, int>, int> pairCounts;
        for (const auto& [symbols, count] : words) {
            for (std::size_t k = 0; k + 1 < symbols.size(); ++k)
                pairCounts[{symbols[k], symbols[k + 1]}] += count;
        }
        std::pair<int, int> best{-1, -1};
        // Starting at 1 with a strict comparison demands a count of at least 2. The map runs in
        // ascending id order, so among equal counts the first, smallest pair stays.
        int bestCount = 1;
        for (const auto& [pair, count] : pairCounts) {
            if (count > bestCount) {
                best = pair;
                bestCount = count;
            }
        }
        if (best.first < 0) break;
        const int merged = vocab.add(vocab.tokens[best.first] + vocab.tokens[best.second]);
        vocab.merges.push_back(best);
        for (auto& [symbols, count] : words) {
            std::vector<int> rebuilt;
            for (std::size_t k = 0; k < symbols.size();) {
                // Replaces from left to right without overlap: with the pair (a, a), the symbols a
                // a a become the merged symbol followed by a.
                if (k + 1 < symbols.size() && symbols[k] == best.first && symbols[k + 1] == best.second) {
                    rebuilt.push_back(merged);
                    k += 2;
                } else {
                    rebuilt.push_back(symbols[k++]);
                }
            }
            symbols.swap(rebuilt);
        }
    }
}

// Completes the vocabulary with merges of two byte characters.
void fillMerges(Vocabulary& vocab) {
    // Relies on ids 0 to 255 being the byte characters, so the alphabet must have been added
    // first. The 256 × 256 = 65536 combinations are more than the 50001 tokens needed, so the
    // loops stop at the size limit.
    for (int a = 0; a < 256 && static_cast<int>(vocab.tokens.size()) < regularVocabularySize; ++a) {
        for (int b = 0; b < 256 && static_cast<int>(vocab.tokens.size()) < regularVocabularySize; ++b) {
            const std::string text = vocab.tokens[a] + vocab.tokens[b];
            // A pair already learned from the sentences has its merge; a second entry would
            // duplicate it.
            if (vocab.ids.count(text)) continue;
            vocab.add(text);
            vocab.merges.emplace_back(a, b);
        }
    }
    // The special ids follow directly, so any other size would leave a gap or an overlap at 50257.
    if (static_cast<int>(vocab.tokens.size()) != regularVocabularySize)
        throw std::logic_error("vocabulary incomplete");
}

std::vector<std::pair<int, std::string>> specialTokens() {
    std::vector<std::pair<int, std::string>> out{{WhisperIds::endOfText, "<|endoftext|>"},
                                                 {WhisperIds::startOfTranscript, "<|startoftranscript|>"}};
    // The 99 codes take 50259 to 50357, directly below translate at 50358. Adding a code to the
    // list would collide with that id.
    int id = WhisperIds::firstLanguage;
    for (const auto& code : whisperLanguageCodes()) out.emplace_back(id++, "<|" + code + "|>");
    out.emplace_back(WhisperIds::translate, "<|translate|>");
    out.emplace_back(WhisperIds::transcribe, "<|transcribe|>");
    out.emplace_back(WhisperIds::startOfLM, "<|startoflm|>");
    out.emplace_back(WhisperIds::startOfPrevious, "<|startofprev|>");
    out.emplace_back(WhisperIds::noSpeech, "<|nospeech|>");
    out.emplace_back(WhisperIds::noTimestamps, "<|notimestamps|>");
    // Steps of 0.02 seconds, 50 to the second: k = 75 gives 75 / 50 = 1 and (75 % 50) * 2 = 50, so
    // <|1.50|> at id 50439. The last, k = 1500, is <|30.00|> at 51864.
    for (int k = 0; k <= 1500; ++k) {
        out.emplace_back(WhisperIds::firstTimestamp + k, fmt::format("<|{}.{:02d}|>", k / 50, (k % 50) * 2));
    }
    return out;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void key(Writer& w, const char* name) {
    w.Key(name);
}
void text(Writer& w, const std::string& value) {
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// In a template item, "id" holds the token's text, not its number, so renumbering an added token
// leaves the template as it is.
void specialItem(Writer& w, const char* token) {
    w.StartObject();
    key(w, "SpecialToken");
    w.StartObject();
    key(w, "id");
    w.String(token);
    key(w, "type_id");
    w.Int(0);
    w.EndObject();
    w.EndObject();
}

void sequenceItem(Writer& w, const char* id, int typeId) {
    w.StartObject();
    key(w, "Sequence");
    w.StartObject();
    key(w, "id");
    w.String(id);
    key(w, "type_id");
    w.Int(typeId);
    w.EndObject();
    w.EndObject();
}

// Shared by the pre-tokenizer and the decoder, so both carry the same settings; the missing prefix
// space agrees with add_prefix_space in the tokenizer_config.json below.
void byteLevelStage(Writer& w) {
    w.StartObject();
    key(w, "type");
    w.String("ByteLevel");
    key(w, "add_prefix_space");
    w.Bool(false);
    key(w, "trim_offsets");
    w.Bool(true);
    key(w, "use_regex");
    w.Bool(true);
    w.EndObject();
}

TokenizerFiles generate() {
    Vocabulary vocab;
    // These must come first: learnMerges looks up single characters, and fillMerges addresses them
    // by the ids 0 to 255.
    for (const auto& character : byteAlphabet()) vocab.add(character);
    learnMerges(vocab);
    fillMerges(vocab);

    rapidjson::StringBuffer buffer;
    Writer w(buffer);
    w.StartObject();
    key(w, "version");
    w.String("1.0");
    key(w, "truncation");
    w.Null();
    key(w, "padding");
    w.Null();
    key(w, "added_tokens");
    w.StartArray();
    for (const auto& [id, content] : specialTokens()) {
        w.StartObject();
        // "id" directly followed by "content" is the layout renumberedToken searches for; a key
        // between them would be overwritten there.
        key(w, "id");
        w.Int(id);
        key(w, "content");
        text(w, content);
        key(w, "single_word");
        w.Bool(false);
        key(w, "lstrip");
        w.Bool(false);
        key(w, "rstrip");
        w.Bool(false);
        key(w, "normalized");
        w.Bool(false);
        key(w, "special");
        w.Bool(true);
        w.EndObject();
    }
    w.EndArray();
    key(w, "normalizer");
    w.Null();
    key(w, "pre_tokenizer");
    byteLevelStage(w);
    key(w, "post_processor");
    w.StartObject();
    key(w, "type");
    w.String("TemplateProcessing");
    key(w, "single");
    w.StartArray();
    // One text is framed as start of transcript, no timestamps, the text, end of text. The pair
    // form below puts the second text, with type id 1, before the same ending.
    specialItem(w, "<|startoftranscript|>");
    specialItem(w, "<|notimestamps|>");
    sequenceItem(w, "A", 0);
    specialItem(w, "<|endoftext|>");
    w.EndArray();
    key(w, "pair");
    w.StartArray();
    specialItem(w, "<|startoftranscript|>");
    specialItem(w, "<|notimestamps|>");
    sequenceItem(w, "A", 0);
    sequenceItem(w, "B", 1);
    specialItem(w, "<|endoftext|>");
    w.EndArray();
    key(w, "special_tokens");
    w.StartObject();
    w.EndObject();
    w.EndObject();
    key(w, "decoder");
    byteLevelStage(w);
    key(w, "model");
    w.StartObject();
    key(w, "type");
    w.String("BPE");
    key(w, "dropout");
    w.Null();
    key(w, "unk_token");
    w.Null();
    key(w, "continuing_subword_prefix");
    w.String("");
    key(w, "end_of_word_suffix");
    w.String("");
    key(w, "fuse_unk");
    w.Bool(false);
    key(w, "vocab");
    w.StartObject();
    // Holds the regular tokens alone; the special ones stand in added_tokens. The token is written
    // as a string in key position, which the writer accepts as the member's name.
    for (std::size_t id = 0; id < vocab.tokens.size(); ++id) {
        text(w, vocab.tokens[id]);
        w.Int(static_cast<int>(id));
    }
    w.EndObject();
    key(w, "merges");
    w.StartArray();
    // A blank can separate the two halves because byte-level vocabularies write the blank byte as
    // a different character. The order is the merge rank and must stay as learned.
    for (const auto& [a, b] : vocab.merges) text(w, vocab.tokens[a] + " " + vocab.tokens[b]);
    w.EndArray();
    w.EndObject();
    w.EndObject();

    TokenizerFiles files;
    files.tokenizerJson.assign(buffer.GetString(), buffer.GetSize());
    files.tokenizerConfigJson = R"({
  "add_prefix_space": false,
  "bos_token": "<|endoftext|>",
  "clean_up_tokenization_spaces": false,
  "eos_token": "<|endoftext|>",
  "errors": "replace",
  "model_max_length": 1024,
  "pad_token": "<|endoftext|>",
  "tokenizer_class": "WhisperTokenizer",
  "unk_token": "<|endoftext|>"
}
)";
    return files;
}

} // namespace

const std::vector<std::string>& whisperLanguageCodes() {
    // The position decides the id: "en" at index 0 is 50259, "de" at index 2 is 50261 and "su" at
    // index 98 is 50357.
    static const std::vector<std::string> codes{
        "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
        "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
        "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
        "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
        "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
        "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su"};
    return codes;
}

const TokenizerFiles& whisperTokenizerFiles() {
    // Learning the merges is costly, so it runs on the first call only; the reference stays valid
    // until the program ends. Should generating throw, the next call tries again.
    static const TokenizerFiles files = generate();
    return files;
}

void writeWhisperTokenizer(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto& files = whisperTokenizerFiles();
    // Pointers spare copying the large JSON text into the list. Binary mode keeps the bytes on
    // disk the same as in memory.
    for (const auto& [name, content] : {std::pair{"tokenizer.json", &files.tokenizerJson},
                                        std::pair{"tokenizer_config.json", &files.tokenizerConfigJson}}) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out.write(content->data(), static_cast<std::streamsize>(content->size()));
        // Also reached when the file could not be opened, since writing to a failed stream does
        // nothing. A tokenizer.json already written stays in place when the second file fails.
        if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
    }
}

// Edits the JSON as text, on a copy of its own, and changes just the number in the added_tokens
// entry; vocabulary and template stay untouched. The token is matched as it appears in the JSON,
// so characters that JSON escapes would have to be passed escaped.
std::string renumberedToken(std::string tokenizerJson, const std::string& token, int id) {
    const std::size_t content = tokenizerJson.find(",\"content\":\"" + token + "\"");
    // Searches backwards from the content for the start of the same entry. A token not found
    // passes npos on, so the one check below covers both searches.
    const std::size_t entry = content == std::string::npos ? content : tokenizerJson.rfind("{\"id\":", content);
    if (entry == std::string::npos) throw std::runtime_error("the tokenizer.json has no added token " + token);
    // 6 is the length of {"id": and the old number reaches up to the comma before "content". For
    // <|notimestamps|> and 1000, {"id":50363,"content" becomes {"id":1000,"content".
    const std::size_t number = entry + 6;
    return tokenizerJson.replace(number, content - number, std::to_string(id));
}

} // namespace TokenizerTools
