#pragma once

// Named intervals that mark the pipeline's expensive steps ("EncodeAudio", "ExtractAudioFeatures",
// "TranscribeAudio", "Decode") for a performance tool. They are independent of the log level and
// cost one counter increment and one flag read while no event handler is installed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace dz {

// The one subsystem identifier of the pipeline's log categories.
inline constexpr std::string_view logSubsystem = "org.parlandio.duduvizize";

struct SignpostEvent {
    enum class Kind { intervalBegin, intervalEnd };
    Kind kind;
    std::string_view subsystem;
    std::string_view category;
    std::string_view name;
    std::uint64_t signpostID;
    std::string message; // "" or "[Error] Interval already ended"
};

// A structured logger's identity: subsystem and category.
struct CategoryLogger {
    std::string_view subsystem;
    std::string_view category;
};

// Emits interval events for one category.
class Signposter {
public:
    explicit Signposter(const CategoryLogger& logger) : logger_(logger) {}

    const CategoryLogger& logger() const noexcept { return logger_; }

    // True while an event handler is installed.
    static bool isEnabled() noexcept { return enabled_.load(std::memory_order_relaxed); }

    // Installs the process-wide receiver of interval events; an empty function disables signposts.
    // The handler is called on the thread that begins or ends an interval.
    static void setEventHandler(std::function<void(const SignpostEvent&)> handler);

    // A new identifier, unique in the process.
    static std::uint64_t makeSignpostID() noexcept { return nextID_.fetch_add(1, std::memory_order_relaxed); }

    void emit(SignpostEvent::Kind kind, std::string_view name, std::uint64_t id, std::string message) const;

private:
    CategoryLogger logger_;
    static std::atomic<bool> enabled_;
    static std::atomic<std::uint64_t> nextID_;
};

// An open interval, returned by beginSignpost and consumed by endSignpost.
struct SignpostIntervalState {
    std::uint64_t signpostID = 0;
    bool ended = false;
};

namespace LogCategories {

#define DZ_LOG_CATEGORY(Name)                                                                                \
    struct Name {                                                                                            \
        static const CategoryLogger& logger();                                                               \
        static const Signposter& signposter();                                                               \
    };
DZ_LOG_CATEGORY(AudioEncoding)
DZ_LOG_CATEGORY(FeatureExtractor)
DZ_LOG_CATEGORY(TranscribeTask)
#undef DZ_LOG_CATEGORY

} // namespace LogCategories

// Begins a named interval: a new identifier and, when signposts are enabled, a begin event.
SignpostIntervalState beginSignpost(std::string_view name, const Signposter& signposter);

// Ends it: when signposts are enabled, an end event with the same name, carrying the message
// "[Error] Interval already ended" when this state was ended before.
void endSignpost(std::string_view name, SignpostIntervalState& interval, const Signposter& signposter);

// Begins an interval now and ends it when the scope is left, also by an exception.
class SignpostInterval {
public:
    SignpostInterval(std::string_view name, const Signposter& signposter)
        : name_(name), signposter_(signposter), state_(beginSignpost(name, signposter)) {}
    ~SignpostInterval() { endSignpost(name_, state_, signposter_); }
    SignpostInterval(const SignpostInterval&) = delete;
    SignpostInterval& operator=(const SignpostInterval&) = delete;

private:
    std::string_view name_;
    const Signposter& signposter_;
    SignpostIntervalState state_;
};

} // namespace dz
