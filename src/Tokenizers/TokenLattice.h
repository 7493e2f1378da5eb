#pragma once

// The segmentation lattice of the Unigram model: every candidate piece of a sentence is a node
// between two character offsets; the Viterbi search finds the segmentation with the highest total
// score.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Tokenizers {

struct TokenLatticeNode {
    int tokenId = 0;
    int startOffset = 0;
    int length = 0;
    float score = 0;
    int prev = -1; // index of the best predecessor in the lattice's nodes, -1 for none
    float backtraceScore = 0;

    // "TokenLatticeNode(tokenId: 3, startOffset: 0, length: 1, score: -1.5, prev: false, backtraceScore: 0)"
    std::string description() const;
};

class TokenLattice {
public:
    TokenLattice(std::string sentence, int bosTokenId, int eosTokenId);

    // Adds a node; offsets outside 0 ... n are refused (the node is not added).
    void insert(int startOffset, int length, float score, int tokenId);

    // The nodes of the best path from the start of the sentence to its end, begin and end nodes
    // excluded; empty when no complete path exists. Ties keep the node inserted first; a score
    // that is not a number counts as the lowest possible.
    std::vector<TokenLatticeNode> viterbi();

    // The texts of the best path's nodes.
    std::vector<std::string> tokens();

    std::size_t characterCount() const { return bounds_.size() - 1; }
    // Pairs of adjacent nodes the search weighs: the nodes that end at each offset times those
    // that begin there.
    std::uint64_t viterbiSteps() const;
    const std::vector<TokenLatticeNode>& nodes() const { return nodes_; }

private:
    std::string sentence_;
    std::vector<std::size_t> bounds_; // byte offset of every character boundary
    std::vector<TokenLatticeNode> nodes_;
    std::vector<std::vector<int>> beginNodes_;
    std::vector<std::vector<int>> endNodes_;
};

} // namespace Tokenizers
