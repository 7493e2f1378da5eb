/*
 * Searches sway configuration text for a live key binding that runs the toggle command, and works
 * out which configuration file a running sway loaded. The text is first cut into statements; scan
 * then walks them in order, remembers whether it is inside a binding block, and calls itself for
 * the files an include names. The first match ends the search, so files included after it are not
 * read. The way to the file goes from the socket's name to the process's command line under /proc,
 * and from there to a fixed list of places.
 */
#include "Platform/Desktop/Wayland/SwayConfigScan.h"

#include <wordexp.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace Platform::Desktop {

namespace {

// Includes may include others; a configuration that includes itself must end.
constexpr int kMostIncludeDepth = 16;

// The casts matter: std::isspace is undefined for negative values, which the bytes of UTF-8 text
// can be where char is signed. A line of blanks only comes back empty.
std::string trimmed(const std::string& line) {
    std::size_t begin = 0;
    while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
    std::size_t end = line.size();
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    return line.substr(begin, end - begin);
}

std::string firstWord(const std::string& line) {
    std::size_t end = 0;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    return line.substr(0, end);
}

// Both words must stand in the same statement, in either order and with anything around them, so
// "bindsym Mod4+d exec /opt/bin/parlandio --toggle" counts.
bool runsToggle(const std::string& line) {
    return line.find("parlandio") != std::string::npos && line.find("--toggle") != std::string::npos;
}

// The configuration's statements: comments and empty lines gone, continued lines joined.
std::vector<std::string> statements(const std::string& config) {
    std::vector<std::string> result;
    std::istringstream in(config);
    std::string line, pending;
    while (std::getline(in, line)) {
        // The carriage return of a CRLF file has to go first, or it would hide a backslash at the
        // end of the line from the next test.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.back() == '\\') {
            // Only the backslash is dropped and nothing takes its place: "exec parlandio \"
            // followed by "--toggle" becomes "exec parlandio --toggle", because the blank before
            // the backslash stays.
            pending += line.substr(0, line.size() - 1);
            continue;
        }
        std::string statement = trimmed(pending + line);
        pending.clear();
        if (statement.empty() || statement.front() == '#') continue;
        result.push_back(std::move(statement));
    }
    // Text that ends on a continued line leaves its last statement in pending, as no further line
    // came to complete it.
    if (auto rest = trimmed(pending); !rest.empty() && rest.front() != '#') result.push_back(rest);
    return result;
}

// Expands an include's path as sway does (wordexp, without running commands).
std::vector<std::filesystem::path> expand(const std::string& pattern, const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    wordexp_t words{};
    // WRDE_NOCMD makes wordexp fail on a command substitution. After a failure the list stays
    // empty and the include is passed over. One pattern can yield several words, hence several
    // files.
    if (wordexp(pattern.c_str(), &words, WRDE_NOCMD) == 0) {
        for (std::size_t i = 0; i < words.we_wordc; ++i) {
            std::filesystem::path path(words.we_wordv[i]);
            // With the folder /etc/sway, "keys.conf" becomes /etc/sway/keys.conf, while an
            // absolute path stays as it is.
            paths.push_back(path.is_absolute() ? path : folder / path);
        }
    }
    wordfree(&words);
    return paths;
}

// Returns at the first binding found. The depth grows by one with each include followed, and at
// kMostIncludeDepth further includes are ignored, which ends a circle of files.
bool scan(const std::string& config, const std::filesystem::path& folder, const ConfigFileReader& read,
          int depth) {
    bool inBindingBlock = false;
    for (const std::string& statement : statements(config)) {
        if (inBindingBlock) {
            if (statement == "}") {
                inBindingBlock = false;
            } else if (runsToggle(statement)) {
                return true;
            }
            // Lines in a block do not begin with bindsym themselves, so they must not reach the
            // keyword tests below.
            continue;
        }
        const std::string word = firstWord(statement);
        if (word == "bindsym" || word == "bindcode") {
            // A brace at the end opens a block whose lines each hold a key and its command;
            // without one the command stands on this same line.
            if (statement.back() == '{') {
                inBindingBlock = true;
            } else if (runsToggle(statement)) {
                return true;
            }
        } else if (word == "include" && depth < kMostIncludeDepth) {
            const std::string pattern = trimmed(statement.substr(word.size()));
            for (const auto& path : expand(pattern, folder)) {
                auto included = read(path);
                // Paths inside the included file count from that file's own folder, so its parent
                // is passed on. A file that cannot be read is skipped and the scan goes on.
                if (included && scan(*included, path.parent_path(), read, depth + 1)) return true;
            }
        }
    }
    return false;
}

// Reads to the end of the stream without asking for a size first, which also suits files under
// /proc, whose reported size is zero. An empty file gives an empty string, not an absent one.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

bool swayConfigBindsToggle(const std::string& config, const std::filesystem::path& folder,
                           const ConfigFileReader& read) {
    return scan(config, folder, read, 0);
}

bool swayConfigBindsToggle(const std::string& config, const std::filesystem::path& folder) {
    return scan(config, folder, readFile, 0);
}

// Falls through to the usual places when the socket's name does not fit, the process's command
// line cannot be read, or that line names no configuration.
std::filesystem::path swayConfigFile(const std::string& ipcSocket) {
    // The socket is named sway-ipc.<uid>.<pid>.sock.
    static const std::regex name(R"(sway-ipc\.\d+\.(\d+)\.sock$)");
    std::smatch match;
    // Needs a name of its own, since match keeps iterators into this string.
    const std::string file = std::filesystem::path(ipcSocket).filename().string();
    if (std::regex_search(file, match, name)) {
        if (auto commandLine = readFile("/proc/" + match[1].str() + "/cmdline")) {
            std::vector<std::string> arguments;
            std::istringstream in(*commandLine);
            // The kernel ends each argument with a NUL, so "sway", "-c" and "my.conf" come out as
            // three entries.
            for (std::string argument; std::getline(in, argument, '\0');) arguments.push_back(argument);
            for (std::size_t i = 1; i < arguments.size(); ++i) {
                const std::string& argument = arguments[i];
                std::string given;
                if ((argument == "-c" || argument == "--config") && i + 1 < arguments.size())
                    given = arguments[i + 1];
                // The prefix "--config=" is nine characters long; what follows it is the path.
                if (argument.rfind("--config=", 0) == 0) given = argument.substr(9);
                if (given.empty()) continue;
                std::filesystem::path path(given);
                // A relative path was meant from sway's working directory, not from this
                // program's. If the link to that directory cannot be read, the path is returned as
                // given.
                if (path.is_relative()) {
                    std::error_code error;
                    auto cwd = std::filesystem::read_symlink("/proc/" + match[1].str() + "/cwd", error);
                    if (!error) path = cwd / path;
                }
                return path;
            }
        }
    }
    const char* home = std::getenv("HOME");
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    std::vector<std::filesystem::path> places;
    // The order of the places decides, as the first regular file wins. Where XDG_CONFIG_HOME is
    // set and not empty it replaces ~/.config, which is then not tried.
    if (home && *home) places.push_back(std::filesystem::path(home) / ".sway/config");
    if (configHome && *configHome) {
        places.push_back(std::filesystem::path(configHome) / "sway/config");
    } else if (home && *home) {
        places.push_back(std::filesystem::path(home) / ".config/sway/config");
    }
    if (home && *home) places.push_back(std::filesystem::path(home) / ".i3/config");
    if (configHome && *configHome) {
        places.push_back(std::filesystem::path(configHome) / "i3/config");
    } else if (home && *home) {
        places.push_back(std::filesystem::path(home) / ".config/i3/config");
    }
    places.push_back("/etc/sway/config");
    places.push_back("/etc/i3/config");
    for (const auto& place : places) {
        std::error_code error;
        // The overload with an error code keeps a place that cannot be examined from throwing; it
        // just counts as no file.
        if (std::filesystem::is_regular_file(place, error)) return place;
    }
    return {};
}

} // namespace Platform::Desktop
