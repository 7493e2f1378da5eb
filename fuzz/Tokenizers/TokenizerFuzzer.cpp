// Tokenizer files and texts from the fuzzer.
//
// First byte:
//   'L' + class byte + tokenizer.json text: builds a tokenizer of that class from the file (errors
//       must be thrown as exceptions, never crash), then encodes and decodes a few texts with it.
//   anything else: the rest is a text encoded and decoded by small built-in tokenizers of each
//       model family, and read as ids for decoding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Hub/YYJSONParser.h"
#include "Tokenizers/PreTrainedTokenizer.h"

using namespace Tokenizers;

namespace {

// Inputs go down one of two paths, and both end in exercise, which encodes a text, decodes the ids
// and then decodes arbitrary ids. On the first path the fuzzer controls the tokenizer file and the
// texts are fixed; on the second the tokenizers are fixed and the fuzzer controls the text. Both
// get their tokenizers from build, which pairs a fixed configuration with parsed JSON. Exceptions
// are accepted from build on the first path and from encode; one thrown by decode escapes and ends
// the process.
constexpr std::size_t maximumInput = 1 << 16;

const char* const classes[] = {"GPT2Tokenizer",       "BertTokenizer",  "T5Tokenizer",
                               "XLMRobertaTokenizer", "LlamaTokenizer", "WhisperTokenizerFast",
                               "MysteryTokenizer"};

void exercise(const Tokenizer& tokenizer, std::string_view text) {
    // Stays empty when encode throws, so the decode calls below then also cover the empty list.
    std::vector<int> ids;
    try {
        ids = tokenizer.encode(std::string(text));
    } catch (const std::exception&) {
        // a text the vocabulary cannot encode is refused as a whole
    }
    (void)tokenizer.decode(ids);
    (void)tokenizer.decode(ids, true);
    std::vector<int> raw;
    // Two bytes make one id, an odd last byte is dropped, and 64 ids use at most the first 128
    // bytes. Writing the test as i + 1 < size avoids the wrap-around that size - 1 would have on
    // an empty text.
    for (std::size_t i = 0; i + 1 < text.size() && raw.size() < 64; i += 2) {
        // The signed high byte gives ids from -32768 to 32767, so decode also meets negative ids
        // and ids beyond the vocabulary: bytes 01 02 give 258, bytes FF FE give -256 + 254 = -2.
        raw.push_back(static_cast<signed char>(text[i]) * 256 + static_cast<unsigned char>(text[i + 1]));
    }
    (void)tokenizer.decode(raw);
}

// Errors from the JSON parser or the tokenizer's constructor pass straight to the caller, which
// decides whether they are acceptable.
std::unique_ptr<PreTrainedTokenizer> build(const char* tokenizerClass, std::string_view data) {
    const Hub::Config config(Hub::Config::Dictionary{{"tokenizer_class", tokenizerClass},
                                                     {"unk_token", "<unk>"},
                                                     {"legacy", false},
                                                     {"add_bos_token", true},
                                                     {"bos_token", "<s>"}});
    return std::make_unique<PreTrainedTokenizer>(config, Hub::YYJSONParser::parseToConfig(data), false);
}

const std::vector<std::unique_ptr<PreTrainedTokenizer>>& builtIn() {
    // Built once and reused by later runs. Nothing here catches an exception, so a mistake in one
    // of these literals ends the fuzzer on the first input that needs them.
    static const auto tokenizers = [] {
        std::vector<std::unique_ptr<PreTrainedTokenizer>> out;
        out.push_back(build("GPT2Tokenizer",
                            R"({"added_tokens":[{"id":9,"content":"<|e|>","special":true,"lstrip":true}],
            "pre_tokenizer":{"type":"ByteLevel","add_prefix_space":true},"decoder":{"type":"ByteLevel"},
            "model":{"vocab":{"a":0,"b":1,"ab":2,"Ġ":3,"Ġa":4,"<unk>":5},"merges":["a b","Ġ a"]}})"));
        // The vocabulary has "ab" as a whole word and "##b" only as a continuation, so a word such
        // as "abb" needs a continuation piece.
        out.push_back(build("BertTokenizer", R"({"normalizer":{"type":"BertNormalizer"},
            "pre_tokenizer":{"type":"BertPreTokenizer"},"decoder":{"type":"WordPiece","prefix":"##","cleanup":true},
            "post_processor":{"type":"BertProcessing","sep":["[SEP]",1],"cls":["[CLS]",2]},
            "model":{"vocab":{"[UNK]":0,"[SEP]":1,"[CLS]":2,"a":3,"##b":4,"ab":5}}})"));
        // This vocabulary carries scores where the others have merges: "▁a" at -1.5 beats "▁" plus
        // "a", which add up to -3.
        out.push_back(build("T5Tokenizer", R"({"normalizer":{"type":"Precompiled"},
            "pre_tokenizer":{"type":"Metaspace","replacement":"▁"},"decoder":{"type":"Metaspace","replacement":"▁"},
            "model":{"unk_id":0,"vocab":[["<unk>",0],["▁",-1],["a",-2],["▁a",-1.5],["b",-3]]}})"));
        // Merges are given as pairs here and as strings such as "a b" in the first entry, so both
        // notations get read. The entry "<0x41>" gives the ByteFallback decoder a byte to turn
        // back into "A".
        out.push_back(build("LlamaTokenizer", R"({"added_tokens":[{"id":1,"content":"<s>","special":true}],
            "decoder":{"type":"Sequence","decoders":[{"type":"Replace","pattern":{"String":"▁"},"content":" "},
            {"type":"ByteFallback"},{"type":"Fuse"},{"type":"Strip","content":" ","start":1,"stop":0}]},
            "model":{"vocab":{"<unk>":0,"<s>":1,"▁":2,"a":3,"<0x41>":4},"merges":[["▁","a"]]}})"));
        // The pattern \s* also matches the empty string, for instance between two letters, so the
        // Split step has to make progress on matches of zero width.
        out.push_back(
            build("GPT2Tokenizer", R"({"normalizer":{"type":"Sequence","normalizers":[{"type":"NFKC"},
            {"type":"Lowercase"},{"type":"StripAccents"},{"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "}]},
            "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\s*"}},
            {"type":"Digits","individual_digits":true},{"type":"Punctuation"}]},
            "model":{"vocab":{"a":0},"merges":[]}})"));
        return out;
    }();
    return tokenizers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > maximumInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A lone "L" has no class byte and therefore goes to the built-in tokenizers with an empty
    // text.
    if (input[0] == 'L' && size >= 2) {
        // The cast keeps bytes above 127 from becoming negative before the remainder is taken; "0"
        // is 48, and 48 modulo 7 gives 6, the last class.
        const char* tokenizerClass = classes[static_cast<unsigned char>(input[1]) % std::size(classes)];
        std::unique_ptr<PreTrainedTokenizer> tokenizer;
        try {
            tokenizer = build(tokenizerClass, input.substr(2));
        } catch (const std::exception&) {
            return 0; // refused with an error: what must happen to a malformed file
        }
        // The texts include an empty one, a four-byte emoji and an "e" followed by a combining
        // accent, besides strings that look like special or byte tokens.
        for (const char* text : {"a b ab", "Grüße, <s> ▁a <0x41> 123!", "", "\xF0\x9F\x98\x80 e\xCC\x81"}) {
            exercise(*tokenizer, text);
        }
        return 0;
    }
    // The first byte is dropped even though it only failed to select the other path; with a size
    // of 1 the text is empty.
    for (const auto& tokenizer : builtIn()) exercise(*tokenizer, input.substr(1));
    return 0;
}
