/*
 * Builds decoders from configuration and runs them over lists of token texts. The factory looks
 * the type up in a table of builders; a sequence calls the factory again for its members and hands
 * the pieces of each one to the next. decode gives a list of pieces, while appendDecoded joins
 * them onto an existing text, which the byte-level decoder does without the list in between.
 * Settings are read in the constructors and decoding is const, so a decoder carries nothing over
 * from one call to the next.
 */
#include "Tokenizers/Decoder.h"

#include "Tokenizers/ByteLevel.h"
#include "Tokenizers/ConfigReading.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <cstring>
#include <functional>
#include <unordered_map>

namespace Tokenizers {

namespace {

using DecoderBuilder = std::function<std::unique_ptr<Decoder>(const Hub::Config&, const TokenSet*)>;

// Fits a constructor that takes only the configuration to the common builder signature; the added
// tokens are dropped here, which is why the byte-level entry has a lambda of its own.
template <class T> DecoderBuilder decoderBuilder() {
    return [](const Hub::Config& config, const TokenSet*) { return std::make_unique<T>(config); };
}

// A local static is built on the first call, once even with several threads, and does not depend
// on the initialization order of other files.
const std::unordered_map<std::string, DecoderBuilder>& decoderTypes() {
    static const std::unordered_map<std::string, DecoderBuilder> table{
        {"Sequence", decoderBuilder<DecoderSequence>()},
        {"WordPiece", decoderBuilder<WordPieceDecoder>()},
        {"ByteLevel",
         [](const Hub::Config& config, const TokenSet* added) {
             return std::make_unique<ByteLevelDecoder>(config, added);
         }},
        {"Replace", decoderBuilder<ReplaceDecoder>()},
        {"ByteFallback", decoderBuilder<ByteFallbackDecoder>()},
        {"Fuse", decoderBuilder<FuseDecoder>()},
        {"Strip", decoderBuilder<StripDecoder>()},
        {"Metaspace", decoderBuilder<MetaspaceDecoder>()},
    };
    return table;
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; 'c' gives 'c' - 'a' + 10 =
// 12.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::unique_ptr<Decoder> DecoderFactory::fromConfig(const Hub::Config& config, const TokenSet* addedTokens) {
    const auto type = config["type"].string();
    if (!type) return nullptr;
    const auto& table = decoderTypes();
    const auto it = table.find(*type);
    // A missing type means no decoder, but an unknown one throws, so a configured stage is not
    // silently left out of the decoding.
    if (it == table.end()) throw TokenizerError::invalidConfiguration("Unsupported Decoder type: " + *type);
    return it->second(config, addedTokens);
}

void Decoder::appendDecoded(std::span<const std::string_view> tokens, std::string& out) const {
    for (const auto& piece : decode(std::vector<std::string>(tokens.begin(), tokens.end()))) out += piece;
}

DecoderSequence::DecoderSequence(const Hub::Config& config) {
    const auto members = config["decoders"].array();
    if (!members) throw TokenizerError::invalidConfiguration("No decoders in Sequence");
    for (const auto& member : *members) {
        // The added tokens are not passed on, so a byte-level member has an empty set and treats
        // all its input as byte-level text. Members without a type are skipped.
        if (auto decoder = DecoderFactory::fromConfig(member)) decoders_.push_back(std::move(decoder));
    }
}

std::vector<std::string> DecoderSequence::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> result = tokens;
    // The order of the members matters. "<0xC3>" and "<0xA9>" become one "é" in a byte-fallback
    // stage, but after a fuse stage they are a single twelve-character token that no longer has
    // the form of a byte token.
    for (const auto& decoder : decoders_) result = decoder->decode(result);
    return result;
}

WordPieceDecoder::WordPieceDecoder(const Hub::Config& config) {
    const auto prefix = config["prefix"].string();
    if (!prefix)
        throw TokenizerError::invalidConfiguration("Missing `prefix` configuration for WordPieceDecoder.");
    prefix_ = *prefix;
    cleanup_ = readBool(config, "cleanup", false);
    // Compiled once and shared by all instances. The blank stands outside the capture group, so
    // replacing a match with $1 drops just that blank.
    static const std::shared_ptr<const Regex> re = Regex::compile(R"(\s(\.|\?|\!|\,|'\s|n't|'m|'s|'ve|'re))");
    re_ = re;
}

std::string WordPieceDecoder::cleanUp(const std::string& text) const {
    // Only the blank before punctuation and contractions goes; the words themselves are never
    // rewritten.
    return re_->replaceAll(text, "$1");
}

std::vector<std::string> WordPieceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        std::string piece = tokens[k];
        // The first token stays as it is, even with the prefix: with "##", the tokens "##a",
        // "##b", "c" give "##a", "b", " c".
        if (k > 0) {
            if (piece.rfind(prefix_, 0) == 0) { // every token begins with an empty prefix
                piece.erase(0, prefix_.size());
            } else {
                piece.insert(0, 1, ' ');
            }
        }
        // Cleaning has to follow the insertion of the blank, since the expression needs one to
        // match: "," as a second token becomes " ," and then "," again.
        out.push_back(cleanup_ ? cleanUp(piece) : std::move(piece));
    }
    return out;
}

ByteLevelDecoder::ByteLevelDecoder(const Hub::Config&, const TokenSet* addedTokens) {
    if (addedTokens) addedTokens_ = *addedTokens;
    // Marks the first byte of each added token, so isAddedToken can turn down a token with an
    // unmarked byte without building a string for the set lookup.
    for (const auto& token : addedTokens_) {
        if (!token.empty()) addedTokenFirstBytes_[static_cast<unsigned char>(token[0])] = true;
    }
}

// Gathers the bytes of neighbouring tokens before decoding, because one character may be spread
// over several: "é" is C3 A9, and neither byte is valid alone. An added token ends the run and is
// passed on unchanged.
std::vector<std::string> ByteLevelDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    std::string bytes;
    bool hasRun = false;
    // A flag and not the emptiness of `bytes` decides, so a run that decodes to no bytes still
    // gives an empty piece. The clear makes the string usable again after the move.
    auto flush = [&] {
        if (hasRun) out.push_back(Text::isValidUtf8(bytes) ? std::move(bytes) : Text::decodeUtf8Lossy(bytes));
        bytes.clear();
        hasRun = false;
    };
    for (const auto& token : tokens) {
        if (isAddedToken(token)) {
            flush();
            out.push_back(token);
        } else {
            appendByteLevelDecoded(bytes, token);
            hasRun = true;
        }
    }
    flush();
    return out;
}

void ByteLevelDecoder::appendDecoded(std::span<const std::string_view> tokens, std::string& out) const {
    // The same text as joining decode's pieces. No character gets longer when decoded, so all is
    // written into room for every token byte and cut to its length at the end; a run of
    // byte-level tokens between added tokens whose bytes are no UTF-8 (rare) sends the whole
    // call the slower way, which repairs each run on its own.
    const std::size_t base = out.size();
    std::size_t total = 0;
    for (const auto token : tokens) total += token.size();
    out.resize(base + total);
    char* write = out.data() + base;
    const char* runStart = write;
    bool valid = true;
    for (const auto token : tokens) {
        if (isAddedToken(token)) {
            // Each run is tested where its added token begins, the same border at which decode
            // flushes. The added token itself is copied unchecked, as it is there.
            if (!Text::isValidUtf8(std::string_view(runStart, static_cast<std::size_t>(write - runStart)))) {
                valid = false;
                break;
            }
            std::memcpy(write, token.data(), token.size());
            write += token.size();
            runStart = write;
        } else {
            write = byteLevelDecodeInto(write, token);
        }
    }
    valid =
        valid && Text::isValidUtf8(std::string_view(runStart, static_cast<std::size_t>(write - runStart)));
    if (valid) {
        out.resize(static_cast<std::size_t>(write - out.data()));
        return;
    }
    // Drops everything the first pass wrote, which may have stopped midway, but keeps what the
    // caller already had in `out`.
    out.resize(base);
    std::size_t repairFrom = out.size();
    // Repairs only the bytes from repairFrom on, never the caller's text or an added token. The
    // repaired text is a string of its own, made before `out` changes, since `run` is a view into
    // `out`.
    auto repairRun = [&] {
        const std::string_view run(out.data() + repairFrom, out.size() - repairFrom);
        if (Text::isValidUtf8(run)) return;
        const std::string repaired = Text::decodeUtf8Lossy(run);
        out.replace(repairFrom, std::string::npos, repaired);
    };
    for (const auto token : tokens) {
        if (isAddedToken(token)) {
            repairRun();
            out.append(token);
            repairFrom = out.size();
        } else {
            appendByteLevelDecoded(out, token);
        }
    }
    repairRun();
}

ReplaceDecoder::ReplaceDecoder(const Hub::Config& config) : pattern_(replacePatternFromConfig(config)) {}

std::vector<std::string> ReplaceDecoder::decode(const std::vector<std::string>& tokens) const {
    if (!pattern_) return tokens;
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) out.push_back(pattern_->replace(token));
    return out;
}

int ByteFallbackDecoder::byteTokenValue(const std::string& token) {
    // The length is tested first, which makes the indexes 3 to 5 below valid.
    if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return -1;
    const int high = hexDigit(token[3]);
    const int low = hexDigit(token[4]);
    if (high < 0 || low < 0) return -1;
    // For "<0xE2>" this is 14 * 16 + 2 = 226.
    return high * 16 + low;
}

std::vector<std::string> ByteFallbackDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    std::string bytes;
    for (const auto& token : tokens) {
        const int value = byteTokenValue(token);
        // Zero counts as a byte, since "<0x00>" is a byte token too; only -1 marks ordinary text.
        if (value >= 0) {
            bytes.push_back(static_cast<char>(value));
            continue;
        }
        // The gathered bytes are written before the text token that ends them, to keep the text
        // order. They are decoded together, so a character split over several byte tokens comes
        // out whole.
        if (!bytes.empty()) {
            out.push_back(Text::decodeUtf8Lossy(bytes));
            bytes.clear();
        }
        out.push_back(token);
    }
    if (!bytes.empty()) out.push_back(Text::decodeUtf8Lossy(bytes));
    return out;
}

std::vector<std::string> FuseDecoder::decode(const std::vector<std::string>& tokens) const {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    // The result is one piece even for an empty list, then an empty string.
    return {joined};
}

StripDecoder::StripDecoder(const Hub::Config& config) {
    const auto content = config["content"].string();
    if (!content)
        throw TokenizerError::invalidConfiguration(
            "Incorrect StripDecoder configuration: can't parse `content`.");
    // All three settings are required; a missing or unconvertible one throws instead of taking a
    // default.
    const auto start = config["start"].integer();
    if (!start)
        throw TokenizerError::invalidConfiguration(
            "Incorrect StripDecoder configuration: can't parse `start`.");
    const auto stop = config["stop"].integer();
    if (!stop)
        throw TokenizerError::invalidConfiguration(
            "Incorrect StripDecoder configuration: can't parse `stop`.");
    content_ = *content;
    start_ = *start;
    stop_ = *stop;
}

std::vector<std::string> StripDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) {
        // Whole characters equal to `content` are removed, at most start_ from the front and
        // stop_ from the back.
        const auto characters = Text::graphemes(token);
        std::size_t first = 0;
        while (first < characters.size() && static_cast<long long>(first) < start_ &&
               characters[first] == content_)
            ++first;
        std::size_t last = characters.size();
        long long removed = 0;
        // Stops at `first`, so a character already taken from the front is not counted again. With
        // "_" and both limits 1, "__a_" becomes "_a", and "_" becomes an empty piece. A limit of
        // zero or less removes nothing on its side.
        while (last > first && removed < stop_ && characters[last - 1] == content_) {
            --last;
            ++removed;
        }
        std::string piece;
        for (std::size_t k = first; k < last; ++k) piece.append(characters[k]);
        out.push_back(std::move(piece));
    }
    return out;
}

MetaspaceDecoder::MetaspaceDecoder(const Hub::Config& config)
    : addPrefixSpace_(readBool(config, "addPrefixSpace", false)),
      // The metaspace character, as the pre-tokenizer writes it: a default of "_" would turn every
      // real underscore of the decoded text into a blank.
      replacement_(config["replacement"].string("\u2581")) {}

std::vector<std::string> MetaspaceDecoder::decode(const std::vector<std::string>& tokens) const {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) out.push_back(replacingOccurrences(token, replacement_, " "));
    if (addPrefixSpace_ && !out.empty() && !out.front().empty() && out.front().front() == ' ')
        out.front().erase(0, 1);
    return out;
}

} // namespace Tokenizers
