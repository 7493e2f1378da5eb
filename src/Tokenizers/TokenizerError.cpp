/*
 * Builds errors through named functions, each filling the kind to branch on, an English
 * description and a payload. The payload is the bare argument, or empty when the function takes
 * none.
 */
#include "Tokenizers/TokenizerError.h"

namespace Tokenizers {

using K = TokenizerErrorKind;

TokenizerError TokenizerError::unsupportedTokenizer(const std::string& name) {
    // The braces call the private three-argument constructor, which must stay non-explicit for
    // this form to compile.
    return {K::unsupportedTokenizer, "The tokenizer type '" + name + "' is not supported.", name};
}
TokenizerError TokenizerError::chatTemplate(const std::string& text) {
    return {K::chatTemplate, "Chat template error: " + text, text};
}
TokenizerError TokenizerError::tooLong(const std::string& text) {
    return {K::tooLong, "Input is too long: " + text, text};
}
TokenizerError TokenizerError::mismatchedConfig(const std::string& text) {
    return {K::mismatchedConfig, "Tokenizer configuration mismatch: " + text, text};
}
TokenizerError TokenizerError::missingConfig() {
    return {K::missingConfig, "Tokenizer configuration is missing.", {}};
}
TokenizerError TokenizerError::missingTokenizerClassInConfig() {
    return {
        K::missingTokenizerClassInConfig, "The tokenizer class is not specified in the configuration.", {}};
}
TokenizerError TokenizerError::missingVocab() {
    return {K::missingVocab, "Vocabulary file is missing from the tokenizer configuration.", {}};
}
TokenizerError TokenizerError::malformedVocab() {
    return {K::malformedVocab, "The vocabulary file is malformed or corrupted.", {}};
}
// Shares its kind with the overload without detail, so code that tests the kind catches both.
TokenizerError TokenizerError::malformedVocab(const std::string& detail) {
    return {K::malformedVocab, "The vocabulary file is malformed or corrupted: " + detail, detail};
}
TokenizerError TokenizerError::missingChatTemplate() {
    return {K::missingChatTemplate,
            "This tokenizer does not have a chat template, and no template was passed.",
            {}};
}
// No prefix is added here, so the caller passes a complete sentence.
TokenizerError TokenizerError::invalidConfiguration(const std::string& message) {
    return {K::invalidConfiguration, message, message};
}
// For "xyz" the description is "Token not in vocab: xyz" and the payload "xyz", so a handler gets
// the token without parsing the description.
TokenizerError TokenizerError::tokenNotInVocab(const std::string& token) {
    return {K::tokenNotInVocab, "Token not in vocab: " + token, token};
}

} // namespace Tokenizers
