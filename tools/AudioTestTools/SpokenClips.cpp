/*
 * Keeps a fixed table of phrases and speaks one into a WAV file by running espeak-ng as a child
 * process, blocking until it ends.
 */
#include "SpokenClips.h"

#include <filesystem>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace ParlandioTest {

const std::vector<SpokenClip>& spokenClips() {
    static const std::vector<SpokenClip> clips{
        {"blue book four", "en-gb-x-gbclan+john", 198, 65}, {"red cat seven", "en-us", 150, 40},
        {"green tree two", "en-gb-x-rp", 175, 55},          {"water house nine", "en-gb", 140, 30},
        {"one dog three car", "en-us+m3", 180, 60},
    };
    return clips;
}

bool writeSpokenClip(const SpokenClip& clip, const std::string& wavPath) {
    const std::string speed = std::to_string(clip.speed), pitch = std::to_string(clip.pitch);
    std::vector<std::string> arguments{"espeak-ng", "-v",  clip.voice, "-s",    speed,
                                       "-p",        pitch, "-w",       wavPath, clip.words};
    // These pointers borrow the strings' buffers, so `arguments` must stay unchanged until the
    // spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A program that could not be executed may only show here, as exit status 127.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    std::error_code error;
    // A plain WAV header takes 44 bytes, so more means samples. On error file_size returns the
    // largest value, hence the second test.
    return std::filesystem::file_size(wavPath, error) > 44 && !error;
}

} // namespace ParlandioTest
