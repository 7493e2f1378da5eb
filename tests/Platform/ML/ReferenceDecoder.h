#pragma once

// A plain, cache-free Whisper decoder for tests: every position is recomputed from the whole
// token sequence with causal attention, in double precision, from the checkpoint tensors.

#include <filesystem>
#include <vector>

namespace MLTest {

struct ReferenceDims {
    int vocabulary, width, heads, layers, audioContext, audioWidth;
};

// Logits [tokens.size() x vocabulary] for the sequence starting at position 0; `encoder` is
// channel-major [audioWidth x audioContext].
std::vector<std::vector<double>> referenceDecode(const std::filesystem::path& decoderFolder,
                                                 const ReferenceDims& dims, const std::vector<int>& tokens,
                                                 const std::vector<float>& encoder);

} // namespace MLTest
