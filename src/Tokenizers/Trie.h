#pragma once

// A prefix tree over sequences of elements, and the search for every entry that a text begins
// with. Each entry may carry a value (the Unigram model keeps a piece's id there, so a match never
// needs a second lookup).

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace Tokenizers {

template <class T, class V = bool> struct TrieNode {
    bool isLeaf = false;
    V value{};
    std::unordered_map<T, std::unique_ptr<TrieNode>> children;
};

template <class T, class V = bool> class Trie {
public:
    using Node = TrieNode<T, V>;

    Trie() : root_(std::make_shared<Node>()) {}

    // Adds one entry; an entry inserted twice keeps its first value.
    template <class Sequence> void insert(const Sequence& entry, V value = V{}) {
        Node* node = root_.get();
        for (const auto& element : entry) {
            auto& child = node->children[element];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
        if (!node->isLeaf) {
            node->isLeaf = true;
            node->value = std::move(value);
        }
    }

    template <class Sequences> void append(const Sequences& entries) {
        for (const auto& entry : entries) insert(entry);
    }

    const Node& root() const { return *root_; }

    struct PrefixMatch {
        std::size_t length; // elements of the text consumed
        const V* value;
    };

    // Every entry that the elements [begin, end) start with, shortest first; stops at the first
    // element that leaves the tree. An empty entry is never reported.
    template <class Iterator>
    std::vector<PrefixMatch> commonPrefixSearch(Iterator begin, Iterator end) const {
        std::vector<PrefixMatch> out;
        const Node* node = root_.get();
        std::size_t length = 0;
        for (auto it = begin; it != end; ++it) {
            const auto child = node->children.find(*it);
            if (child == node->children.end()) break;
            node = child->second.get();
            ++length;
            if (node->isLeaf) out.push_back({length, &node->value});
        }
        return out;
    }

private:
    std::shared_ptr<Node> root_; // copies of a trie share their nodes
};

// The common-prefix search as a sequence: each step yields the next entry that the text begins
// with, as the text's own elements.
template <class T, class V = bool> class LeavesWithCommonPrefixIterator {
public:
    LeavesWithCommonPrefixIterator(const Trie<T, V>& trie, std::vector<T> text)
        : node_(&trie.root()), text_(std::move(text)) {}

    std::optional<std::vector<T>> next() {
        while (position_ < text_.size()) {
            const T& element = text_[position_++];
            seq_.push_back(element);
            const auto child = node_->children.find(element);
            if (child == node_->children.end()) {
                position_ = text_.size();
                return std::nullopt;
            }
            node_ = child->second.get();
            if (node_->isLeaf) return seq_;
        }
        return std::nullopt;
    }

private:
    const TrieNode<T, V>* node_;
    std::vector<T> text_;
    std::size_t position_ = 0;
    std::vector<T> seq_;
};

} // namespace Tokenizers
