#include "Tokenizers/AddedTokenSplitter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace Tokenizers {

namespace {

// The length in bytes of the whitespace character at `at`, or 0 when there is none. Whitespace is
// Unicode's White_Space property, the same set as `\s` of the platform's regular expressions.
std::size_t whitespaceAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return (lead == ' ' || (lead >= '\t' && lead <= '\r')) ? 1 : 0;
    // Every other whitespace character is encoded with one of these lead bytes.
    if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) return 0;
    std::int32_t offset = static_cast<std::int32_t>(at);
    UChar32 c;
    U8_NEXT(text.data(), offset, static_cast<std::int32_t>(text.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) return 0;
    return static_cast<std::size_t>(offset) - at;
}

std::size_t whitespaceRunEnd(std::string_view text, std::size_t at) {
    while (const auto length = whitespaceAt(text, at)) at += length;
    return at;
}

} // namespace

AddedTokenSplitter::AddedTokenSplitter(const std::vector<Token>& tokens) {
    nodes_.emplace_back();
    for (const auto& token : tokens) {
        if (token.content.empty()) continue;
        const auto index = static_cast<std::uint32_t>(tokens_.size());
        tokens_.push_back(token);
        anyStripLeft_ = anyStripLeft_ || token.stripLeft;
        firstBytes_[static_cast<unsigned char>(token.content.front())] = true;
        std::uint32_t node = 0;
        for (const char ch : token.content) {
            const auto byte = static_cast<unsigned char>(ch);
            auto& edges = nodes_[node].edges;
            auto edge = std::lower_bound(edges.begin(), edges.end(), byte,
                                         [](const auto& e, unsigned char b) { return e.first < b; });
            if (edge == edges.end() || edge->first != byte) {
                const auto child = static_cast<std::uint32_t>(nodes_.size());
                edges.insert(edge, {byte, child});
                nodes_.emplace_back();
                node = child;
            } else {
                node = edge->second;
            }
        }
        // Tokens arrive in priority order: the first one to end at a node keeps it.
        if (nodes_[node].token == none) nodes_[node].token = index;
        if (token.stripLeft && nodes_[node].stripLeftToken == none) nodes_[node].stripLeftToken = index;
    }
}

std::uint32_t AddedTokenSplitter::firstTokenAt(std::string_view text, std::size_t at,
                                               bool stripLeftOnly) const {
    std::uint32_t best = none;
    std::uint32_t node = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto& edges = nodes_[node].edges;
        const auto edge = std::lower_bound(edges.begin(), edges.end(), byte,
                                           [](const auto& e, unsigned char b) { return e.first < b; });
        if (edge == edges.end() || edge->first != byte) break;
        node = edge->second;
        best = std::min(best, stripLeftOnly ? nodes_[node].stripLeftToken : nodes_[node].token);
    }
    return best;
}

// For each position of one whitespace run, the best token with stripLeft that starts at or after
// it within the run (or right after it): the engine's greedy run backs off from the end, so of the
// places where that token starts, the last one counts. Built once per run, so a long run costs
// time in proportion to its length.
struct AddedTokenSplitter::WhitespaceRun {
    std::size_t begin = 0, end = 0;       // [begin, end) is whitespace
    std::vector<std::size_t> positions;   // character starts in [begin, end], ascending
    std::vector<std::uint32_t> bestToken; // per position, over [position, end]
    std::vector<std::size_t> bestStart;
};

void AddedTokenSplitter::scanRun(std::string_view text, std::size_t begin, WhitespaceRun& run) const {
    run.begin = begin;
    run.end = whitespaceRunEnd(text, begin);
    run.positions.clear();
    for (std::size_t x = begin; x < run.end; x += whitespaceAt(text, x)) run.positions.push_back(x);
    run.positions.push_back(run.end);
    run.bestToken.assign(run.positions.size(), none);
    run.bestStart.assign(run.positions.size(), run.end);
    std::uint32_t best = none;
    std::size_t bestStart = run.end;
    for (std::size_t i = run.positions.size(); i-- > 0;) {
        const std::size_t x = run.positions[i];
        if (x < text.size() && firstBytes_[static_cast<unsigned char>(text[x])]) {
            const auto candidate = firstTokenAt(text, x, true);
            if (candidate < best) { // an equal token keeps its later start
                best = candidate;
                bestStart = x;
            }
        }
        run.bestToken[i] = best;
        run.bestStart[i] = bestStart;
    }
}

bool AddedTokenSplitter::findAt(std::string_view text, std::size_t at, WhitespaceRun& run,
                                Match& match) const {
    std::uint32_t winner = none;
    std::size_t contentStart = at;
    if (firstBytes_[static_cast<unsigned char>(text[at])]) winner = firstTokenAt(text, at, false);
    if (anyStripLeft_ && whitespaceAt(text, at)) {
        if (at < run.begin || at >= run.end) scanRun(text, at, run);
        const auto i = static_cast<std::size_t>(
            std::lower_bound(run.positions.begin(), run.positions.end(), at) - run.positions.begin());
        if (i < run.positions.size() && run.positions[i] == at && run.bestToken[i] <= winner &&
            run.bestToken[i] != none) {
            winner = run.bestToken[i];
            contentStart = run.bestStart[i];
        }
    }
    if (winner == none) return false;
    match.token = winner;
    match.start = contentStart;
    match.end = contentStart + tokens_[winner].content.size();
    return true;
}

std::vector<std::string> AddedTokenSplitter::split(std::string_view text) const {
    if (tokens_.empty()) return {std::string(text)};
    std::vector<std::string> out;
    WhitespaceRun run;
    std::size_t previousEnd = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        Match match{};
        if (!findAt(text, at, run, match)) {
            ++at;
            continue;
        }
        if (at > previousEnd) out.emplace_back(text.substr(previousEnd, at - previousEnd));
        out.emplace_back(text.substr(match.start, match.end - match.start));
        previousEnd = tokens_[match.token].stripRight ? whitespaceRunEnd(text, match.end) : match.end;
        at = previousEnd;
    }
    if (out.empty()) return {std::string(text)};
    if (previousEnd < text.size()) out.emplace_back(text.substr(previousEnd));
    return out;
}

} // namespace Tokenizers
