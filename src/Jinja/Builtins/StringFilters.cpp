// Filters on text: case, trimming, padding, indentation, replacement, truncation, wrapping,
// counting, formatting and tag stripping. Widths and lengths count characters (grapheme clusters).
#include <algorithm>
#include <limits>

#include "Jinja/Builtins/Functions.h"
#include "Jinja/Builtins/Support.h"

namespace Jinja::Filters {

using namespace Builtin;

namespace {

// Precondition: args is not empty and its first value is a string, so callers test both first. The
// returned reference points into args, and so do the views that filters below cut from it.
const std::string& stringPiped(const Array& args) {
    return args.front().asString();
}

// Testing for emptiness first makes front() legal, so one call covers both a missing and a
// non-string piped value.
bool pipedIsString(const Array& args) {
    return !args.empty() && args.front().isString();
}

// Spaces for a width the template chose, bounded by the string limit.
std::string spaces(std::int64_t n) {
    // Negative counts must stop here: cast to an unsigned type they would become enormous sizes.
    if (n <= 0) return {};
    Limits::checkStringSize(static_cast<std::uint64_t>(n));
    return std::string(static_cast<std::size_t>(n), ' ');
}

} // namespace

// Unlike most filters here, which answer a non-string with an empty string, this one and lower
// raise an error. The code after the check relies on fail not returning.
Value upper(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) fail("upper filter requires string");
    bindAfterPiped(args, kwargs, {});
    return text(Text::toUpper(stringPiped(args)));
}

Value lower(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) fail("lower filter requires string");
    bindAfterPiped(args, kwargs, {});
    return text(Text::toLower(stringPiped(args)));
}

// Upper-cases the first character and lower-cases everything after it, so "hELLO wORLD" becomes
// "Hello world". A non-string gives an empty string.
Value capitalize(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    bindAfterPiped(args, kwargs, {});
    const std::string& s = stringPiped(args);
    if (s.empty()) return Value("");
    Text::GraphemeCursor cursor(s);
    // The cursor returns the byte offset where the first grapheme cluster ends, so a letter
    // followed by combining marks is upper-cased as a whole and the split never lands inside a
    // multi-byte sequence.
    const std::size_t first = cursor.next(0);
    return text(Text::toUpper(std::string_view(s).substr(0, first)) +
                Text::toLower(std::string_view(s).substr(first)));
}

Value title(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    bindAfterPiped(args, kwargs, {});
    return text(titleCase(stringPiped(args)));
}

// Strips both ends, by whitespace or by the scalars listed in chars. Order and repetition in chars
// do not matter, because trimScalars only asks whether a scalar occurs in it.
Value trim(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    const auto bound = bindAfterPiped(args, kwargs, {"chars"}, {{"chars", Value::null()}});
    const Value& chars = bound.at("chars");
    // A null, non-string or empty chars falls through to whitespace trimming; an empty set would
    // match nothing and trim nothing.
    if (chars.isString() && !chars.asString().empty()) {
        const std::vector<char32_t> list = scalars(chars.asString());
        const std::u32string set(list.begin(), list.end());
        // trimScalars returns a view into the piped text, so the result is copied into a string of
        // its own.
        return Value(std::string(trimScalars(stringPiped(args), true, true, &set)));
    }
    return Value(std::string(trimScalars(stringPiped(args), true, true)));
}

// Pads on both sides until the text has width characters. A non-string piped value comes back
// unchanged, and so does text already at least that wide; a width that is not an integer is an
// error.
Value center(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("");
    if (!args.front().isString()) return args.front();
    const auto bound = bindAfterPiped(args, kwargs, {"width"});
    const Value& width = bound.at("width");
    if (!width.isInt()) fail("center filter requires width parameter");
    const std::string& s = stringPiped(args);
    const auto count = static_cast<std::int64_t>(Text::graphemeCount(s));
    if (width.asInt() <= count) return Value(s);
    const std::int64_t n = width.asInt() - count; // no overflow: count >= 0 and width > count
    // An odd remainder puts the extra space on the right: "ab" at width 5 has n = 3, so one space
    // goes before it and two after.
    const std::int64_t left = n / 2;
    // The whole result is checked before anything is built, since spaces checks only its own part.
    // The size is in bytes while n is in characters, which adds up because each padding space is
    // one byte.
    Limits::checkStringSize(s.size() + static_cast<std::uint64_t>(n));
    return text(spaces(left) + s + spaces(n - left));
}

// Puts the indentation in front of each line except, by default, the first line and empty ones.
// With the defaults, "a\nb" becomes "a", a line feed, four spaces and "b".
Value indent(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    const auto bound =
        bindAfterPiped(args, kwargs, {"width", "first", "blank"},
                       {{"width", Value(4)}, {"first", Value(false)}, {"blank", Value(false)}});
    const Value& width = bound.at("width");
    std::string indentation;
    if (width.isInt())
        indentation = spaces(width.asInt()); // a negative width indents by nothing
    else if (width.isString())
        indentation = width.asString();
    else
        indentation = "    ";
    const bool first = bound.at("first").isTruthy();
    const bool blank = bound.at("blank").isTruthy();

    // Lines end at a line feed that is a character of its own (CR LF stays one character).
    const std::string& s = stringPiped(args);
    std::vector<std::string_view> lines;
    std::size_t lineStart = 0;
    std::size_t offset = 0;
    for (const std::string_view c : characters(s)) {
        if (c == "\n") {
            lines.push_back(std::string_view(s).substr(lineStart, offset - lineStart));
            // Only a one-byte "\n" reaches this point, so the next line starts exactly one byte
            // further on.
            lineStart = offset + 1;
        }
        offset += c.size();
    }
    // The remainder after the last line feed is always added, even when empty. That keeps a final
    // line feed: "a\n" yields the lines "a" and "", which are joined back to "a\n".
    lines.push_back(std::string_view(s).substr(lineStart));

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        // The first line needs the first option and an empty line needs blank; an empty first line
        // needs both. A line holding only spaces is not empty and is indented.
        const bool indented = (i > 0 || first) && (!lines[i].empty() || blank);
        Work::built(lines[i].size() + 1 + (indented ? indentation.size() : 0));
        if (indented) out += indentation;
        out += lines[i];
        // Checking after each line stops a large indentation multiplied by many lines soon after
        // the limit is passed, not once the whole result exists.
        Limits::checkStringSize(out.size());
    }
    return text(std::move(out));
}

// Replaces occurrences of old with new from left to right, at most count times. A count that is
// not an integer means no limit, and a non-string piped value is returned as it is.
Value replace(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("");
    if (!args.front().isString()) return args.front();
    const auto bound = bindAfterPiped(args, kwargs, {"old", "new", "count"}, {{"count", Value::null()}});
    const Value& oldValue = bound.at("old");
    const Value& newValue = bound.at("new");
    if (!oldValue.isString() || !newValue.isString())
        fail("replace() requires 'old' and 'new' string arguments.");
    const Value& countValue = bound.at("count");
    const bool limited = countValue.isInt();
    const std::int64_t limit = limited ? countValue.asInt() : 0;
    const std::string& s = stringPiped(args);
    const std::string& from = oldValue.asString();
    const std::string& to = newValue.asString();
    // A limit of zero or less leaves the text alone. Returning here also spares the empty-old
    // branch below its insertion before the first character.
    if (limited && limit <= 0) return Value(s);

    std::string out;
    // An empty old matches before the first character and after each one: "ab" with new "-" gives
    // "-a-b-". The leading insertion counts towards the limit, so a count of 2 gives "-a-b".
    // Stepping by characters keeps new from landing inside a grapheme cluster.
    if (from.empty()) {
        std::int64_t i = 0;
        if (!limited || limit > 0) {
            out += to;
            i = 1;
        }
        for (const std::string_view c : characters(s)) {
            out += c;
            if (!limited || i < limit) {
                out += to;
                ++i;
            }
            Limits::checkStringSize(out.size());
        }
        return text(std::move(out));
    }
    std::size_t rest = 0;
    std::int64_t i = 0;
    while (!limited || i < limit) {
        const std::size_t found = s.find(from, rest);
        if (found == std::string::npos) break;
        out.append(s, rest, found - rest);
        out += to;
        // The search resumes behind the match in the source text, so matches do not overlap and
        // inserted text is not searched again: "aaaa" with "aa" replaced by "b" gives "bb".
        rest = found + from.size();
        ++i;
        Limits::checkStringSize(out.size());
    }
    out.append(s, rest);
    return text(std::move(out));
}

// Shortens text to length characters and then adds end on top, so the result can be longer than
// length by the size of end. Without killwords the cut moves back to the last whitespace in the
// kept part.
Value truncate(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    const auto bound = bindAfterPiped(
        args, kwargs, {"length", "killwords", "end", "leeway"},
        {{"length", Value(255)}, {"killwords", Value(false)}, {"end", Value("...")}, {"leeway", Value(5)}});
    const Value& lengthValue = bound.at("length");
    // A negative length keeps no characters.
    const std::int64_t length = lengthValue.isInt() ? std::max<std::int64_t>(lengthValue.asInt(), 0) : 255;
    const bool killwords = bound.at("killwords").isTruthy();
    const std::string end = bound.at("end").isString() ? bound.at("end").asString() : std::string("...");
    const Value& leewayValue = bound.at("leeway");
    const std::int64_t leeway = leewayValue.isInt() ? std::max<std::int64_t>(leewayValue.asInt(), 0) : 5;

    const std::string& s = stringPiped(args);
    const auto chars = characters(s);
    const auto count = static_cast<std::int64_t>(chars.size());
    // length + leeway saturates instead of overflowing.
    const std::int64_t allowed = length > std::numeric_limits<std::int64_t>::max() - leeway
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : length + leeway;
    // Text only slightly over length is left whole. With the defaults, 260 characters pass
    // unchanged and 261 are cut to at most 255 plus the ending.
    if (count <= allowed) return Value(s);
    const auto kept = static_cast<std::size_t>(length);
    std::size_t bytes = 0;
    // Indexing chars stays in range: count exceeds allowed, which is never below length, so there
    // are more than kept characters. The sum turns a character count into the byte offset substr
    // needs.
    for (std::size_t i = 0; i < kept; ++i) bytes += chars[i].size();
    if (killwords) return text(s.substr(0, bytes) + end);
    // The decrement in the condition lets an unsigned index run down to 0 without wrapping. For
    // "hello big world" with length 11 and leeway 0, the kept part is "hello big w", the last
    // whitespace is at index 9, and the result is "hello big...".
    for (std::size_t i = kept; i-- > 0;) {
        if (isWhitespaceCharacter(chars[i])) {
            std::size_t before = 0;
            for (std::size_t j = 0; j < i; ++j) before += chars[j].size();
            return text(s.substr(0, before) + end);
        }
    }
    // With no whitespace in the kept part there is no word boundary to go back to, so the cut
    // falls inside the word.
    return text(s.substr(0, bytes) + end);
}

// Refills text greedily: scalars gather in word, finished words go through placeWord to place, and
// place fills current and moves full lines to lines. Runs of spaces collapse to one, and empty
// paragraphs produce no line.
Value wordwrap(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    const auto bound =
        bindAfterPiped(args, kwargs, {"width", "break_long_words", "wrapstring", "break_on_hyphens"},
                       {{"width", Value(79)},
                        {"break_long_words", Value(true)},
                        {"wrapstring", Value::null()},
                        {"break_on_hyphens", Value(true)}});
    const std::int64_t width = bound.at("width").isInt() ? bound.at("width").asInt() : 79;
    const bool breakLongWords = bound.at("break_long_words").isTruthy();
    const bool breakOnHyphens = bound.at("break_on_hyphens").isTruthy();
    const std::string wrap = bound.at("wrapstring").isString() ? bound.at("wrapstring").asString() : "\n";

    const std::string& s = stringPiped(args);
    // Every scalar is decoded and classified; the text is copied into words, lines and the result.
    Work::decoded(s.size());
    Work::built(3 * s.size());
    std::vector<std::string> lines;
    std::string current;
    std::int64_t currentCount = 0;
    // Adds a token to the open line or starts a new one. An empty current means no line is open.
    // The extra 1 is the joining space: at width 5, "ab" and "cd" make 2 + 2 + 1 = 5 and share a
    // line.
    const auto place = [&](std::string_view token, std::int64_t tokenCount) {
        if (current.empty()) {
            current = token;
            currentCount = tokenCount;
        } else if (currentCount + tokenCount + 1 <= width) {
            current += ' ';
            current += token;
            currentCount += tokenCount + 1;
        } else {
            lines.push_back(std::move(current));
            current = token;
            currentCount = tokenCount;
        }
        Limits::checkStringSize(current.size());
    };
    // Passes a word on whole when it fits or must not be broken, which may leave a line wider than
    // width. Otherwise it is split, first after hyphens if allowed, then into chunks of width
    // characters.
    const auto placeWord = [&](std::string_view word) {
        const auto chars = characters(word);
        const auto count = static_cast<std::int64_t>(chars.size());
        if (!breakLongWords || count <= width) {
            place(word, count);
            return;
        }
        std::vector<std::string> pieces;
        if (breakOnHyphens && word.find('-') != std::string_view::npos) {
            std::size_t start = 0;
            while (true) {
                const std::size_t dash = word.find('-', start);
                if (dash == std::string_view::npos) {
                    pieces.emplace_back(word.substr(start));
                    break;
                }
                // The hyphen stays at the end of the piece before it, so "well-known" splits into
                // "well-" and "known".
                pieces.emplace_back(std::string(word.substr(start, dash - start)) + "-");
                start = dash + 1;
            }
        } else {
            pieces.emplace_back(word);
        }
        for (const std::string& piece : pieces) {
            const auto pieceChars = characters(piece);
            if (static_cast<std::int64_t>(pieceChars.size()) <= width) {
                place(piece, static_cast<std::int64_t>(pieceChars.size()));
                continue;
            }
            // Chunks of fewer than one character would never end.
            if (width < 1) fail("wordwrap filter requires a width of at least 1");
            // A piece of 10 characters at width 4 becomes chunks of 4, 4 and 2. A full-width chunk
            // cannot join an open line, while the short last one leaves its line open for the next
            // word.
            for (std::size_t i = 0; i < pieceChars.size(); i += static_cast<std::size_t>(width)) {
                std::string chunk;
                const std::size_t end = std::min(pieceChars.size(), i + static_cast<std::size_t>(width));
                for (std::size_t j = i; j < end; ++j) chunk += pieceChars[j];
                place(chunk, static_cast<std::int64_t>(end - i));
            }
        }
    };

    // Paragraphs end at every line-break scalar; words are separated by tabs and space separators.
    std::string word;
    const auto endWord = [&] {
        if (!word.empty()) placeWord(word);
        word.clear();
    };
    // The pending word must be placed before the line is closed, or it would slip into the next
    // paragraph. clear() is needed after the move because a moved-from string has no specified
    // content.
    const auto endParagraph = [&] {
        endWord();
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
        currentCount = 0;
    };
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const char32_t c = decode(s, i);
        // CR LF arrives as two scalars here; the second finds no word and no open line, so it adds
        // nothing.
        if (isLineBreak(c))
            endParagraph();
        else if (c == '\t' || isSpaceSeparator(c))
            endWord();
        else
            word.append(s, start, i - start);
    }
    // The last paragraph usually has no line break behind it, so it is closed by hand.
    endParagraph();

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += wrap;
        out += lines[i];
        Limits::checkStringSize(out.size());
    }
    return text(std::move(out));
}

// Counts the changes from whitespace to non-whitespace, so leading, trailing and repeated spaces
// add nothing: "  a  b " gives 2.
Value wordcount(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value(0);
    bindAfterPiped(args, kwargs, {});
    std::int64_t words = 0;
    bool inWord = false;
    for (const std::string_view c : characters(stringPiped(args))) {
        const bool space = isWhitespaceCharacter(c);
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return Value(words);
}

// Fills each "%s" with the next argument after the piped one. Other sequences, "%%" and "%d" among
// them, are copied through as written.
Value format(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.size() < 2) return args.empty() ? Value("") : args.front();
    if (!args.front().isString()) return args.front();
    bindAfterPiped(args, kwargs, {});
    const auto chars = characters(stringPiped(args));
    std::size_t next = 1;
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        // Once the arguments run out, "%" is ordinary text: "%s-%s" with the single argument "a"
        // gives "a-%s".
        if (chars[i] == "%" && next < args.size()) {
            // A "%" as the last character has nothing to pair with; it is written out before chars
            // could be read past its end.
            if (i + 1 == chars.size()) {
                out += '%';
                break;
            }
            ++i;
            if (chars[i] == "s") {
                args[next++].appendDescription(out);
            } else {
                out += '%';
                out += chars[i];
            }
        } else {
            out += chars[i];
        }
        Limits::checkStringSize(out.size());
    }
    return text(std::move(out));
}

Value string(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (args.empty()) return Value("");
    bindAfterPiped(args, kwargs, {});
    if (args.front().isString()) return args.front();
    return text(args.front().description());
}

// Removes tags first and only then collapses whitespace, so spaces left around a removed tag merge
// into one. A tag itself adds no space: "a<br>b" becomes "ab".
Value striptags(const Array& args, const KeywordArguments& kwargs, Environment&) {
    if (!pipedIsString(args)) return Value("");
    bindAfterPiped(args, kwargs, {});
    const std::string& s = stringPiped(args);
    // The text is copied byte by byte past its tags, then decoded to join its words; both copies
    // are built.
    Work::transformed(s.size());
    Work::built(2 * s.size());
    // Tags: "<", one or more characters other than ">", ">".
    std::string stripped;
    for (std::size_t i = 0; i < s.size();) {
        // A "<" stays as text when it is the last byte, is directly followed by ">", or has no ">"
        // anywhere after it.
        if (s[i] == '<' && i + 1 < s.size() && s[i + 1] != '>') {
            const std::size_t close = s.find('>', i + 1);
            if (close != std::string::npos) {
                i = close + 1;
                continue;
            }
        }
        stripped += s[i++];
    }
    std::string out;
    std::string piece;
    // The separator goes in only between words, so the result has no space at either end.
    const auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    for (std::size_t i = 0; i < stripped.size();) {
        const std::size_t start = i;
        if (Text::isWhitespace(decode(stripped, i)))
            flush();
        else
            piece.append(stripped, start, i - start);
    }
    flush();
    return Value(std::move(out));
}

} // namespace Jinja::Filters
