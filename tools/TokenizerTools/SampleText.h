#pragma once

// Sample text for tokenizer fixtures and benchmarks: German and English sentences, and a
// deterministic generator of longer text from them.

#include <cstddef>
#include <string>
#include <vector>

namespace TokenizerTools {

const std::vector<std::string>& germanSentences();
const std::vector<std::string>& englishSentences();

// About `bytes` bytes of German and English paragraphs, mixed from the sample sentences with
// numbers and line breaks; the same text for the same seed.
std::string generateText(std::size_t bytes, unsigned seed = 1);

// Real text with no repeated line, for benchmarks that a corpus of repeated sentences would
// flatter: the copyright files of the installed Debian packages (licences, names and notes in
// many languages), each non-blank line once, grouped `linesPerParagraph` to a paragraph, up to
// about `maxBytes`.
std::vector<std::string> installedCopyrightParagraphs(std::size_t maxBytes, std::size_t linesPerParagraph);

} // namespace TokenizerTools
