#pragma once

// Cuts a text at the added tokens it holds, in one pass over the text and without a regular
// expression: a byte trie of the token texts is walked from each position. A tokenizer can hold
// thousands of added tokens (Whisper's timestamps), where one alternation of all of them made the
// regular-expression engine the cost of every encode.
//
// The result is the same as searching, leftmost first, for the alternation of the tokens in their
// given order, where a token with `stripLeft` also takes the whitespace before it and one with
// `stripRight` the whitespace after it: the texts between matches are kept as sections, and each
// match contributes the token's own text (its whitespace is dropped). At one start position the
// earlier token of the list wins, not the longer one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Tokenizers {

class AddedTokenSplitter {
public:
    struct Token {
        std::string content; // never empty
        bool stripLeft = false;
        bool stripRight = false;
    };

    // Tokens in priority order; empty texts are ignored.
    explicit AddedTokenSplitter(const std::vector<Token>& tokens);

    bool empty() const { return tokens_.empty(); }

    // The sections of `text`, every one non-empty; the whole text when no token occurs in it.
    std::vector<std::string> split(std::string_view text) const;

private:
    struct Match {
        std::uint32_t token; // index into tokens_, the priority
        std::size_t start;   // the token's own text
        std::size_t end;
    };
    static constexpr std::uint32_t none = UINT32_MAX;

    struct Node {
        std::uint32_t token = none;          // the first token ending here
        std::uint32_t stripLeftToken = none; // the first token with stripLeft ending here
        std::vector<std::pair<unsigned char, std::uint32_t>> edges; // sorted by byte
    };

    // The first-priority token (any, or only those with stripLeft) whose text starts at `at`.
    std::uint32_t firstTokenAt(std::string_view text, std::size_t at, bool stripLeftOnly) const;
    struct WhitespaceRun;
    void scanRun(std::string_view text, std::size_t begin, WhitespaceRun& run) const;
    bool findAt(std::string_view text, std::size_t at, WhitespaceRun& run, Match& match) const;

    std::vector<Token> tokens_;
    std::vector<Node> nodes_;
    bool firstBytes_[256] = {};
    bool anyStripLeft_ = false;
};

} // namespace Tokenizers
