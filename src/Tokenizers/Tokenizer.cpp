/*
 * Gives both tokenizer interfaces their default list conversions, which run each item through the
 * class's own single-item lookup. A token or id without a match becomes an empty entry at its
 * position, so the result stays parallel to the input. appendTokenIds is stricter: one token
 * without an id fails the whole call.
 */
#include "Tokenizers/Tokenizer.h"

#include "Tokenizers/TokenizerError.h"

namespace Tokenizers {

namespace {
template <class Source>
std::vector<std::optional<int>> toIds(const Source& source, const std::vector<std::string>& tokens) {
    std::vector<std::optional<int>> out;
    out.reserve(tokens.size());
    for (const auto& token : tokens) out.push_back(source.convertTokenToId(token));
    return out;
}
template <class Source>
std::vector<std::optional<std::string>> toTokens(const Source& source, const std::vector<int>& ids) {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    for (int id : ids) out.push_back(source.convertIdToToken(id));
    return out;
}
} // namespace

std::vector<std::optional<int>> Tokenizer::convertTokensToIds(const std::vector<std::string>& tokens) const {
    return toIds(*this, tokens);
}
std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(const std::vector<int>& ids) const {
    return toTokens(*this, ids);
}
std::vector<std::optional<int>>
TokenizingModel::convertTokensToIds(const std::vector<std::string>& tokens) const {
    return toIds(*this, tokens);
}
std::vector<std::optional<std::string>>
TokenizingModel::convertIdsToTokens(const std::vector<int>& ids) const {
    return toTokens(*this, ids);
}

bool TokenizingModel::appendTokenIds(const std::string& text, std::vector<int>& ids) const {
    // `ids` may already hold the ids of earlier text, so the length on entry is the point to
    // return to. With {7, 8} on entry and a second token that has no id, the vector grows to three
    // entries and is cut back to {7, 8}.
    const std::size_t initialSize = ids.size();
    for (const auto& token : tokenize(text)) {
        const auto id = convertTokenToId(token);
        if (!id) {
            ids.resize(initialSize);
            return false;
        }
        ids.push_back(*id);
    }
    return true;
}

} // namespace Tokenizers

namespace Tokenizers {

// Used by a tokenizer that does not override this overload. The shorter overloads end up here too,
// so they throw as well.
std::vector<int> Tokenizer::applyChatTemplate(const std::vector<Message>&,
                                              const std::optional<ChatTemplateArgument>&, bool, bool,
                                              std::optional<int>, const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<ChatContext>&) const {
    throw TokenizerError::missingChatTemplate();
}

} // namespace Tokenizers
