// Writes the generated Whisper-shaped tokenizer files into a folder:
//   make-tokenizer-fixture <folder>
#include "TokenizerTools/WhisperTokenizerFixture.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make-tokenizer-fixture <folder>\n";
        return 2;
    }
    try {
        TokenizerTools::writeWhisperTokenizer(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "make-tokenizer-fixture: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
