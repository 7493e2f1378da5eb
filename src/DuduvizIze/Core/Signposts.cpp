/*
 * Delivers begin and end events of named intervals to one process-wide handler. An atomic flag
 * lets beginSignpost and endSignpost skip the event work cheaply, while the handler itself sits
 * behind a mutex and is fetched anew for each event.
 */
#include "DuduvizIze/Core/Signposts.h"

#include <memory>
#include <mutex>

namespace dz {

std::atomic<bool> Signposter::enabled_{false};
std::atomic<std::uint64_t> Signposter::nextID_{1};

namespace {

using Handler = std::function<void(const SignpostEvent&)>;

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const Handler>& handlerSlot() {
    static std::shared_ptr<const Handler> handler;
    return handler;
}

} // namespace

void Signposter::setEventHandler(std::function<void(const SignpostEvent&)> handler) {
    std::lock_guard guard(handlerMutex());
    const bool enable = static_cast<bool>(handler);
    // The emptiness test above has to come before this move, which leaves the source function in
    // an unspecified state.
    handlerSlot() = enable ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
    enabled_.store(enable, std::memory_order_relaxed);
}

void Signposter::emit(SignpostEvent::Kind kind, std::string_view name, std::uint64_t id,
                      std::string message) const {
    // The shared pointer is copied under the lock and called after its release. A handler can
    // therefore emit events or replace itself without deadlocking on the non-recursive mutex, and
    // it stays alive until its call returns even if another thread swaps it out.
    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard guard(handlerMutex());
        handler = handlerSlot();
    }
    // The relaxed flag is only a hint, so the handler may be gone by now although the caller saw
    // signposts enabled.
    if (handler)
        (*handler)(SignpostEvent{kind, logger_.subsystem, logger_.category, name, id, std::move(message)});
}

namespace LogCategories {

// The function-local statics are built on first use, and the stringized name becomes the category,
// such as "TranscribeTask".
#define DZ_LOG_CATEGORY(Name)                                                                                \
    const CategoryLogger& Name::logger() {                                                                   \
        static const CategoryLogger logger{logSubsystem, #Name};                                             \
        return logger;                                                                                       \
    }                                                                                                        \
    const Signposter& Name::signposter() {                                                                   \
        static const Signposter signposter(logger());                                                        \
        return signposter;                                                                                   \
    }
DZ_LOG_CATEGORY(AudioEncoding)
DZ_LOG_CATEGORY(FeatureExtractor)
DZ_LOG_CATEGORY(TranscribeTask)
#undef DZ_LOG_CATEGORY

} // namespace LogCategories

SignpostIntervalState beginSignpost(std::string_view name, const Signposter& signposter) {
    // The identifier is drawn even while signposts are off, so an end event still carries a unique
    // one if a handler is installed during the interval.
    SignpostIntervalState state{Signposter::makeSignpostID(), false};
    if (Signposter::isEnabled())
        signposter.emit(SignpostEvent::Kind::intervalBegin, name, state.signpostID, "");
    return state;
}

void endSignpost(std::string_view name, SignpostIntervalState& interval, const Signposter& signposter) {
    if (!Signposter::isEnabled()) return;
    signposter.emit(SignpostEvent::Kind::intervalEnd, name, interval.signpostID,
                    interval.ended ? "[Error] Interval already ended" : "");
    interval.ended = true;
}

} // namespace dz
