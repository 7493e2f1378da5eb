/*
 * Helpers for rounding, paths, file name patterns and UTF-8 text. The text functions count in
 * user-perceived characters but cut by byte: graphemeBoundaries() lists the byte offsets between
 * characters, and lastNaturalBoundary() and trimmingFromEnd() step backwards through that list, so
 * a cut does not split a character.
 */
#include "ZuvudiDedi/FoundationUtilities.h"

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace ZuvudiDedi {

float rounded(float value, int places) {
    // Shifts the wanted digit to the units place, rounds, and shifts back: 1.25 to one place
    // becomes 12.5, then 13, then 1.3.
    const float multiplier = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * multiplier) / multiplier;
}

namespace {

std::string homeFolder(const std::string& user) {
    // An empty name means the current user: a non-empty HOME goes before the password database. An
    // empty result means that no home was found.
    if (user.empty()) {
        if (const char* home = std::getenv("HOME"); home && *home) return home;
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
        return {};
    }
    if (const passwd* entry = ::getpwnam(user.c_str()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

std::string expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const std::size_t slash = path.find('/');
    // For "~anna/docs" the slash is at 5, so the user is the four characters "anna" and the rest
    // is "/docs". A plain "~" has no slash and gives an empty user.
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string home = homeFolder(user);
    if (home.empty()) return path; // an unknown user: left as written
    std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    // "~/" leaves a lone slash after the loop; clearing it gives the bare home folder.
    if (rest == "/") rest.clear();
    return home + rest;
}

} // namespace

std::string resolveAbsolutePath(const std::string& path) {
    const std::string expanded = expandTilde(path);
    if (!expanded.empty() && expanded[0] == '/') return expanded;
    // Given a null buffer, getcwd allocates one of fitting size with malloc, so it must be
    // released with free.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return expanded; // no current directory to resolve against
    std::string result = cwd.get();
    std::string rest = expanded;
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (!rest.empty()) {
        // Only the root folder already ends in a slash; this avoids "//name" there.
        if (result.back() != '/') result += '/';
        result += rest;
    }
    return result;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    // The leading 0 means that n characters give n + 1 entries and empty text gives one, so
    // callers can subtract 1 from the size without underflow.
    std::vector<std::size_t> boundaries{0};
    if (text.empty()) return boundaries;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status) && iterator) {
        iterator->setText(utext, status);
    }
    if (U_FAILURE(status) || !iterator) {
        // Without ICU's rules every byte is its own character; this keeps callers in bounds.
        utext_close(utext);
        boundaries.clear();
        for (std::size_t i = 0; i <= text.size(); ++i) boundaries.push_back(i);
        return boundaries;
    }
    // Over a UTF-8 UText the iterator reports byte offsets rather than UTF-16 ones: "aé" gives 1
    // and 3 after the initial 0.
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
        boundaries.push_back(static_cast<std::size_t>(b));
    }
    utext_close(utext);
    if (boundaries.back() != text.size()) boundaries.push_back(text.size());
    return boundaries;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // Ill-formed bytes decode to a negative value. They end the trimming and stay in the text.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    // Stops at start, so text made up only of white space gives an empty string.
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::optional<std::string>
lastNaturalBoundary(const std::string& text, std::ptrdiff_t minTokenCount,
                    const std::function<std::size_t(const std::string&)>& countTokens) {
    static const std::vector<std::vector<std::string_view>> boundarySets = {
        {".", "!", "?", "\n"},
        {",", ";", ":", "-", "\u2013"},
    };
    const std::vector<std::size_t> bounds = graphemeBoundaries(text);
    const auto characterAt = [&](std::size_t i) {
        return std::string_view(text).substr(bounds[i], bounds[i + 1] - bounds[i]);
    };
    const auto enough = [&](const std::string& candidate) {
        return static_cast<std::ptrdiff_t>(countTokens(candidate)) >= minTokenCount;
    };

    // For "Hi there. Go on, now" the full stop is tried first and gives "Hi there."; if that has
    // too few tokens, the comma gives "Hi there. Go on,". A later set can thus return a longer
    // part.
    for (const auto& set : boundarySets) {
        // Starts at the last character, as i is lowered before the body runs; with empty text the
        // body is never entered.
        for (std::size_t i = bounds.size() - 1; i-- > 0;) {
            const std::string_view character = characterAt(i);
            bool inSet = false;
            for (const auto mark : set) inSet = inSet || character == mark;
            if (!inSet) continue;
            std::string candidate =
                trimmingWhitespaceAndNewlines(std::string_view(text).substr(0, bounds[i + 1]));
            if (enough(candidate)) return candidate;
            break; // earlier marks of the same set are not tried
        }
    }
    for (std::size_t i = bounds.size() - 1; i-- > 0;) {
        if (characterAt(i) != " ") continue;
        // Cuts before the space, whereas the marks above are kept in the candidate.
        std::string candidate = trimmingWhitespaceAndNewlines(std::string_view(text).substr(0, bounds[i]));
        if (enough(candidate)) return candidate;
        break;
    }
    return std::nullopt;
}

std::string trimmingFromEnd(const std::string& text, std::string_view character, std::ptrdiff_t upto) {
    if (upto <= 0 || character.empty()) return text;
    const std::vector<std::size_t> bounds = graphemeBoundaries(text);
    // For "a..." with up to 2 dots, last goes from 4 to 2 and "a." remains.
    std::size_t last = bounds.size() - 1; // index of the current end boundary
    std::ptrdiff_t removed = 0;
    while (removed < upto && last > 0) {
        const std::string_view tail =
            std::string_view(text).substr(bounds[last - 1], bounds[last] - bounds[last - 1]);
        // Compares whole characters, so an "e" carrying a combining accent does not count as a
        // plain "e".
        if (tail != character) break;
        --last;
        ++removed;
    }
    return text.substr(0, bounds[last]);
}

std::vector<std::string> matching(const std::vector<std::string>& names, const std::string& glob) {
    std::vector<std::string> result;
    for (const std::string& name : names) {
        // Any result but 0, an error included, leaves the name out.
        if (::fnmatch(glob.c_str(), name.c_str(), 0) == 0) result.push_back(name);
    }
    return result;
}

} // namespace ZuvudiDedi
