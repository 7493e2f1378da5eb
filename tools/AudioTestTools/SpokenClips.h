#pragma once

#include <string>
#include <vector>

namespace ParlandioTest {

// A phrase of the fixture speech model's vocabulary as espeak-ng says it with a voice, a speed
// (words per minute) and a pitch, within what the model heard in training.
struct SpokenClip {
    std::string words, voice;
    int speed = 160, pitch = 50;
};

// A handful of clips over several voices, speeds and pitches.
const std::vector<SpokenClip>& spokenClips();

// Writes the clip as espeak-ng's WAV file (22.05 kHz mono, little silence before the speech);
// false when espeak-ng is missing or failed.
bool writeSpokenClip(const SpokenClip& clip, const std::string& wavPath);

} // namespace ParlandioTest
