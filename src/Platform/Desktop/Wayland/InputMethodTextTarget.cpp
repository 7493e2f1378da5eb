#include "Platform/Desktop/Wayland/InputMethodTextTarget.h"

#include "Platform/Desktop/Wayland/WlrConnection.h"

#include "input-method-unstable-v2-client-protocol.h"

#include <wayland-client.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace Platform::Desktop {

namespace {

// How long a checked dictation stays marked for replacement by the next commit.
constexpr auto kReplacementLifetime = std::chrono::minutes(5);
// How long the focused window gets to enable its text field for a new input method. A window
// without one (or an X11 window) costs this wait once per insertion.
constexpr auto kActivationWait = std::chrono::milliseconds(400);
// How long an enabled field must stay quiet before text goes to it. A window that has just drawn its
// first frame sends its caret position a moment after enabling; text committed against the older
// state carries a stale serial, and clients drop it.
constexpr auto kSettleTime = std::chrono::milliseconds(60);

struct FieldState {
    bool active = false;
    std::optional<std::string> surrounding;
    std::uint32_t cursor = 0;
    std::uint32_t anchor = 0;

    // The text before the caret (before the selection's start), when the field tells it.
    std::optional<std::string> beforeCaret() const {
        if (!active || !surrounding) return std::nullopt;
        const std::size_t end = std::min<std::size_t>(std::min(cursor, anchor), surrounding->size());
        return surrounding->substr(0, end);
    }
};

} // namespace

// The seat's input method is taken only for the moment of one insertion or check: held for the
// application's life, it would lock out an input method the user starts later.
struct InputMethodTextTarget::Impl {
    std::shared_ptr<WlrConnection> connection;
    // One insertion or check at a time: the connection's lock is let go while they wait.
    std::mutex operation;
    zwp_input_method_v2* method = nullptr;
    FieldState pending;
    FieldState current;
    std::uint32_t serial = 0;
    bool unavailable = false;

    struct Replacement {
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Replacement> replacement;

    static void activate(void* data, zwp_input_method_v2*) {
        auto* self = static_cast<Impl*>(data);
        self->pending = FieldState{};
        self->pending.active = true;
    }
    static void deactivate(void* data, zwp_input_method_v2*) { static_cast<Impl*>(data)->pending.active = false; }
    static void surroundingText(void* data, zwp_input_method_v2*, const char* text, uint32_t cursor, uint32_t anchor) {
        auto* self = static_cast<Impl*>(data);
        self->pending.surrounding = std::string(text ? text : "");
        self->pending.cursor = cursor;
        self->pending.anchor = anchor;
    }
    static void textChangeCause(void*, zwp_input_method_v2*, uint32_t) {}
    static void contentType(void*, zwp_input_method_v2*, uint32_t, uint32_t) {}
    static void done(void* data, zwp_input_method_v2*) {
        auto* self = static_cast<Impl*>(data);
        self->current = self->pending;
        ++self->serial;
    }
    static void unavailableEvent(void* data, zwp_input_method_v2*) { static_cast<Impl*>(data)->unavailable = true; }
    static constexpr zwp_input_method_v2_listener listener{activate,    deactivate, surroundingText, textChangeCause,
                                                           contentType, done,       unavailableEvent};

    using Held = std::unique_lock<std::recursive_mutex>;

    // Waits a moment without the lock.
    static void pause(Held& held) {
        held.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        held.lock();
    }

    // Takes the seat's input method and learns the focused field's state. `held` is the caller's
    // only hold of the lock: it is let go while the compositor's answers are waited for.
    bool take(Held& held) {
        auto& c = *connection;
        if (!c.inputMethodManager() || !c.isAlive()) return false;
        pending = current = FieldState{};
        serial = 0;
        unavailable = false;
        method = zwp_input_method_manager_v2_get_input_method(c.inputMethodManager(), c.seat());
        zwp_input_method_v2_add_listener(method, &listener, this);
        bool answered = c.roundtrip(held);
        // The compositor tells the focused window that an input method came; the window's text
        // field answers by enabling itself, and only then is the input method activated.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + kActivationWait;
        while (answered && !unavailable && !current.active && Clock::now() < deadline) {
            pause(held);
            answered = c.roundtrip(held);
        }
        // Every state the field commits arrives as one more `done`: wait until they stop.
        auto quietSince = Clock::now();
        for (std::uint32_t seen = serial; answered && !unavailable && current.active &&
                                          Clock::now() - quietSince < kSettleTime && Clock::now() < deadline + kSettleTime;) {
            pause(held);
            answered = c.roundtrip(held);
            if (serial != seen) {
                seen = serial;
                quietSince = Clock::now();
            }
        }
        if (!answered || unavailable) {
            release(held);
            return false;
        }
        return true;
    }
    void release(Held& held) {
        if (!method) return;
        zwp_input_method_v2_destroy(method);
        method = nullptr;
        connection->roundtrip(held);
    }
};

InputMethodTextTarget::InputMethodTextTarget(std::shared_ptr<WlrConnection> connection)
    : impl_(std::make_unique<Impl>()) {
    impl_->connection = std::move(connection);
}

InputMethodTextTarget::~InputMethodTextTarget() {
    std::lock_guard operation(impl_->operation);
    auto guard = impl_->connection->lock();
    impl_->release(guard);
}

bool InputMethodTextTarget::isAvailable() {
    auto guard = impl_->connection->lock();
    return impl_->connection->inputMethodManager() && impl_->connection->isAlive();
}

bool InputMethodTextTarget::replaceSelection(const std::string& text) {
    std::lock_guard operation(impl_->operation);
    auto guard = impl_->connection->lock();
    auto replacement = std::move(impl_->replacement);
    impl_->replacement.reset();
    if (!impl_->take(guard)) return false;
    if (!impl_->current.active) {
        impl_->release(guard);
        return false;
    }
    // The checked dictation goes only if it still stands right before the caret; otherwise the
    // text is inserted and nothing is deleted.
    if (replacement && std::chrono::steady_clock::now() - replacement->at < kReplacementLifetime) {
        auto before = impl_->current.beforeCaret();
        if (before && impl_->current.cursor == impl_->current.anchor && before->size() >= replacement->text.size() &&
            before->compare(before->size() - replacement->text.size(), std::string::npos, replacement->text) == 0)
            zwp_input_method_v2_delete_surrounding_text(impl_->method, std::uint32_t(replacement->text.size()), 0);
    }
    zwp_input_method_v2_commit_string(impl_->method, text.c_str());
    zwp_input_method_v2_commit(impl_->method, impl_->serial);
    const bool sent = impl_->connection->roundtrip(guard);
    impl_->release(guard);
    return sent;
}

EditableTextTarget::CaretCheck InputMethodTextTarget::selectBeforeCaret(const std::string& text) {
    std::lock_guard operation(impl_->operation);
    auto guard = impl_->connection->lock();
    impl_->replacement.reset();
    if (!impl_->take(guard)) return CaretCheck::unknown;
    auto before = impl_->current.beforeCaret();
    impl_->release(guard);
    if (!before) return CaretCheck::unknown;
    const bool stands = !text.empty() && before->size() >= text.size() &&
                        before->compare(before->size() - text.size(), std::string::npos, text) == 0;
    if (!stands) return CaretCheck::moved;
    impl_->replacement = Impl::Replacement{text, std::chrono::steady_clock::now()};
    return CaretCheck::selected;
}

std::optional<std::string> InputMethodTextTarget::characterBeforeInsertion() {
    std::lock_guard operation(impl_->operation);
    auto guard = impl_->connection->lock();
    if (!impl_->take(guard)) return std::nullopt;
    auto before = impl_->current.beforeCaret();
    impl_->release(guard);
    if (!before) return std::nullopt;
    // A checked dictation that the next commit replaces does not count.
    if (const auto& r = impl_->replacement; r && before->size() >= r->text.size() &&
                                            before->compare(before->size() - r->text.size(), std::string::npos, r->text) == 0)
        before->resize(before->size() - r->text.size());
    if (before->empty()) return std::string();
    // Back over continuation bytes to the start of the last character.
    std::size_t start = before->size() - 1;
    while (start > 0 && (static_cast<unsigned char>((*before)[start]) & 0xC0) == 0x80) --start;
    return before->substr(start);
}

} // namespace Platform::Desktop
