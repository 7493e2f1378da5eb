/*
 * Finds the best-scoring segmentation of a sentence by dynamic programming over character offsets.
 * The constructor places a begin and an end node, insert files each candidate under the offsets
 * where it starts and ends, and viterbi sweeps the offsets from left to right, joining nodes that
 * end at an offset to those that begin there. tokens runs that search and cuts the sentence at the
 * resulting byte offsets. Nodes refer to each other by index into nodes_, so the links survive its
 * growth.
 */
#include "Tokenizers/TokenLattice.h"

#include "Platform/Foundation/Json.h"
#include "Tokenizers/Unicode.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace Tokenizers {

// `prev` is printed only as whether a predecessor exists, not as its index.
std::string TokenLatticeNode::description() const {
    return fmt::format("TokenLatticeNode(tokenId: {}, startOffset: {}, length: {}, score: {}, prev: {}, "
                       "backtraceScore: {})",
                       tokenId, startOffset, length, Json::float32Literal(score),
                       prev >= 0 ? "true" : "false", Json::float32Literal(backtraceScore));
}

// The parameter has been moved from by the time bounds_ is computed, so it reads the member;
// sentence_ must stay declared before bounds_.
TokenLattice::TokenLattice(std::string sentence, int bosTokenId, int eosTokenId)
    : sentence_(std::move(sentence)), bounds_(Text::graphemeBoundaries(sentence_)) {
    const std::size_t n = characterCount();
    beginNodes_.resize(n + 1);
    endNodes_.resize(n + 1);
    // Index 0 is the begin node and 1 the end node. The begin node is filed only as ending at 0,
    // so it never gets a predecessor, and its -1 stops the walk back in viterbi.
    nodes_.push_back(TokenLatticeNode{bosTokenId, 0, 0, 0, -1, 0});
    nodes_.push_back(TokenLatticeNode{eosTokenId, static_cast<int>(n), 0, 0, -1, 0});
    beginNodes_[n].push_back(1);
    endNodes_[0].push_back(0);
}

void TokenLattice::insert(int startOffset, int length, float score, int tokenId) {
    const auto n = static_cast<long long>(characterCount());
    // The sum is taken in 64 bits, as two large ints could overflow.
    if (startOffset < 0 || length < 0 || startOffset > n || static_cast<long long>(startOffset) + length > n)
        return;
    const int index = static_cast<int>(nodes_.size());
    nodes_.push_back(TokenLatticeNode{tokenId, startOffset, length, score, -1, 0});
    beginNodes_[startOffset].push_back(index);
    endNodes_[startOffset + length].push_back(index);
}

// Counts without searching, and includes nodes that no path reaches.
std::uint64_t TokenLattice::viterbiSteps() const {
    std::uint64_t steps = 0;
    for (std::size_t i = 0; i < beginNodes_.size(); ++i)
        steps += std::uint64_t(beginNodes_[i].size()) * endNodes_[i].size();
    return steps;
}

std::vector<TokenLatticeNode> TokenLattice::viterbi() {
    constexpr float lowest = -std::numeric_limits<float>::infinity();
    const std::size_t n = characterCount();
    // Kept apart from the scores, because negative infinity is also a possible score of a node
    // that is reached.
    std::vector<bool> reached(nodes_.size(), false);
    reached[0] = true;
    for (std::size_t i = 0; i <= n; ++i) {
        if (beginNodes_[i].empty()) return {};
        for (int r : beginNodes_[i]) {
            TokenLatticeNode& right = nodes_[r];
            right.prev = -1;
            const float own = std::isnan(right.score) ? lowest : right.score;
            int best = -1;
            float bestScore = lowest;
            for (int l : endNodes_[i]) {
                if (!reached[l]) continue; // a node no path reaches is no predecessor
                float candidate = nodes_[l].backtraceScore + own;
                // Infinite scores of both signs on one path sum to NaN: such a path is no better
                // than the lowest, or the first one scanned would win every comparison.
                if (std::isnan(candidate)) candidate = lowest;
                // The first reached predecessor is taken even at negative infinity; after it only
                // a strictly better one wins. With "a" and "b" at -1 each and "ab" at -3, the end
                // node compares -2 through "b" with -3 and picks "b".
                if (best < 0 || candidate > bestScore) {
                    best = l;
                    bestScore = candidate;
                }
            }
            if (best >= 0) {
                right.prev = best;
                right.backtraceScore = bestScore;
                reached[r] = true;
            }
        }
    }
    // The constructor files the end node before any insert, so it is at the front.
    const TokenLatticeNode& endNode = nodes_[beginNodes_[n].front()];
    if (endNode.prev < 0) return {};
    std::vector<TokenLatticeNode> path;
    // Walks from the end node's predecessor back to the begin node, which is left out as its prev
    // is -1; the path is then reversed.
    for (int k = endNode.prev; k >= 0 && nodes_[k].prev >= 0; k = nodes_[k].prev) path.push_back(nodes_[k]);
    return {path.rbegin(), path.rend()};
}

std::vector<std::string> TokenLattice::tokens() {
    std::vector<std::string> out;
    for (const auto& node : viterbi()) {
        // Node offsets count characters; bounds_ turns them into bytes, and insert has kept both
        // ends within it.
        const std::size_t begin = bounds_[node.startOffset];
        const std::size_t end = bounds_[node.startOffset + node.length];
        out.push_back(sentence_.substr(begin, end - begin));
    }
    return out;
}

} // namespace Tokenizers
