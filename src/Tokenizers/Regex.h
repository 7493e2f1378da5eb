#pragma once

// Regular expressions in the platform syntax (ICU's: \p{L}, \uXXXX, look-around, possessive
// quantifiers), searched over UTF-8 text with byte offsets.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Tokenizers {

class Regex {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Compiles a pattern without options; nullptr when it is not a valid expression.
    static std::shared_ptr<const Regex> compile(std::string_view pattern);

    // The pattern that matches `literal` exactly, every metacharacter escaped.
    static std::string escapedPattern(std::string_view literal);

    ~Regex();
    const std::string& pattern() const { return pattern_; }

    // A search over one text; not shareable between threads (the expression is).
    class Matcher {
    public:
        Matcher(const Regex& regex, std::string_view text);
        ~Matcher();
        Matcher(const Matcher&) = delete;
        Matcher& operator=(const Matcher&) = delete;

        // The first match that starts at or after byte offset `from`; false when there is none.
        // Throws TokenizerError (tooLong) when the engine cannot finish the search.
        bool find(std::size_t from);
        // The next match after the previous one, in the engine's own order (an empty match
        // moves on by one scalar); false at the end. Throws as find does.
        bool findNext();

        int groupCount() const;
        // Byte offsets of a group of the last match; npos when the group took no part.
        std::size_t start(int group = 0) const;
        std::size_t end(int group = 0) const;

    private:
        std::size_t toByteOffset(long long index16) const;
        long long toIndex16(std::size_t byteOffset) const;
        void check(int status) const;

        struct State;
        std::unique_ptr<State> state_;
        const std::string* pattern_ = nullptr;
    };

    // Every match of the whole text replaced by `replacementTemplate`: "$n" stands for group n, a
    // backslash makes the next character literal.
    std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;

private:
    explicit Regex(std::string pattern);
    std::string pattern_;
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

} // namespace Tokenizers
