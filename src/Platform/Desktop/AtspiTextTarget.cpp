#include "Platform/Desktop/AtspiTextTarget.h"

#include "Platform/Desktop/AccessibilityBus.h"

#include <atspi/atspi.h>
// After atspi.h, which it needs.
#include <atspi/atspi-gmain.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace Platform::Desktop {

namespace {

// Callers of the accessibility thread that own the default main context (the UI thread, whose
// event loop runs it) and wait for an answer: their loop stands still meanwhile, and until this
// thread has done what it does now, as their answer comes after it.
std::atomic<int> waitingOwners{0};

// Runs `work` where the default main context's loop cannot run beside it: at once while its
// owner waits for this thread or while nobody owns it, else on the owner's thread, between two
// of its events, while this thread waits (up to five seconds; false when it did not run). The
// library puts every connection it opens on that context, and a connection moved while that
// loop reads it is freed under the reader. On the accessibility thread.
bool besideDefaultLoop(const std::function<void()>& work) {
    GMainContext* main = g_main_context_default();
    if (waitingOwners.load() > 0) {
        work();
        return true;
    }
    if (g_main_context_acquire(main)) {
        work();
        g_main_context_release(main);
        return true;
    }
    struct Shared {
        std::mutex lock;
        std::condition_variable changed;
        std::function<void()> work;
        bool done = false;
        bool cancelled = false;
    };
    auto shared = std::make_shared<Shared>();
    shared->work = work;
    g_main_context_invoke_full(
        main, G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto& shared = **static_cast<std::shared_ptr<Shared>*>(data);
            std::lock_guard lock(shared.lock);
            if (!shared.cancelled) shared.work();
            shared.done = true;
            shared.changed.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Shared>(shared),
        [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
    std::unique_lock lock(shared->lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!shared->done) {
        // The owner came to wait for this thread meanwhile: its loop stands still now.
        if (waitingOwners.load() > 0 || std::chrono::steady_clock::now() >= deadline) {
            shared->cancelled = true;
            lock.unlock();
            if (waitingOwners.load() == 0) return false;
            work();
            return true;
        }
        shared->changed.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

// Moves a connection of the library to `context` and remembers it (holding it, so that its
// address is not taken by another). On the accessibility thread.
bool keepConnectionOn(GMainContext* context, DBusConnection* connection) {
    static std::set<DBusConnection*> moved;
    if (moved.count(connection)) return true;
    for (auto it = moved.begin(); it != moved.end();) {
        if (dbus_connection_get_is_connected(*it)) {
            ++it;
        } else {
            dbus_connection_unref(*it);
            it = moved.erase(it);
        }
    }
    if (!besideDefaultLoop([&] { atspi_dbus_connection_setup_with_g_main(connection, context); }))
        return false;
    moved.insert(dbus_connection_ref(connection));
    return true;
}

// The library talks to each application over a connection of its own: moved before the object
// is used. False when it could not be moved; the object is not to be used then.
bool keepOn(GMainContext* context, AtspiAccessible* accessible) {
    AtspiApplication* application = accessible ? accessible->parent.app : nullptr;
    return !application || !application->bus || keepConnectionOn(context, application->bus);
}

// Absent when the application did not answer (in time, or at all).
std::optional<bool> hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return std::nullopt;
    // The call takes no error: a failed one leaves the set empty or says "defunct", where a live
    // object always has some state.
    const bool failed =
        atspi_state_set_is_empty(states) || atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    const bool result = atspi_state_set_contains(states, state);
    g_object_unref(states);
    if (failed) return std::nullopt;
    return result;
}

// Depth-first search for the focused object below `node`, visiting at most `budget` objects.
AtspiAccessible* findFocused(GMainContext* context, AtspiAccessible* node, int& budget) {
    if (!node || --budget < 0 || !keepOn(context, node)) return nullptr;
    if (hasState(node, ATSPI_STATE_FOCUSED) == true) return static_cast<AtspiAccessible*>(g_object_ref(node));
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(node, &error);
    if (error) {
        g_error_free(error);
        return nullptr;
    }
    for (gint i = 0; i < count && budget > 0; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (!child) continue;
        AtspiAccessible* found = findFocused(context, child, budget);
        g_object_unref(child);
        if (found) return found;
    }
    return nullptr;
}

AtspiAccessible* focusedObject(GMainContext* context, AtspiApplication* skipped) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* result = nullptr;
    gint apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint a = 0; a < apps && !result; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!app) continue;
        if ((skipped && app->parent.app == skipped) || !keepOn(context, app)) {
            g_object_unref(app);
            continue;
        }
        // An application that does not answer is passed by after one wait, not one per window.
        GError* error = nullptr;
        gint windows = atspi_accessible_get_child_count(app, &error);
        if (error) {
            g_error_free(error);
            windows = 0;
        }
        for (gint w = 0; w < windows && !result; ++w) {
            AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, nullptr);
            if (!window) continue;
            if (hasState(window, ATSPI_STATE_ACTIVE) == true) {
                int budget = 3000;
                result = findFocused(context, window, budget);
            }
            g_object_unref(window);
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
    return result;
}

} // namespace

// The one thread that talks to the accessibility bus. The library keeps one connection for the
// whole process and remembers the main context it was given, so the thread and its context live
// as long as the process.
struct AccessibilityThread {
    // How long one call waits for an application. Answers take milliseconds even on a busy
    // machine, so this only bounds the wait for an application that hangs. Giving up early is
    // worse than waiting: a text given up on is pasted, and inserted twice when the application
    // answers after all; and a hung application takes no paste before it wakes either.
    static constexpr gint callLimitMs = 10000;

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool connected = false; // touched only on the thread

    AccessibilityThread() {
        std::thread([this] {
            g_main_context_push_thread_default(context);
            g_main_loop_run(loop);
        }).detach();
    }

    static AccessibilityThread& instance() {
        static auto* thread = new AccessibilityThread;
        return *thread;
    }

    // Runs the work on the thread and waits for its answer.
    template <class F> auto run(F work) -> decltype(work()) {
        using Result = decltype(work());
        // While the UI thread waits here its loop stands still.
        const bool owner = g_main_context_is_owner(g_main_context_default());
        if (owner) ++waitingOwners;
        std::packaged_task<Result()> task(std::move(work));
        auto answer = task.get_future();
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::packaged_task<Result()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task, nullptr);
        struct Done {
            bool owner;
            ~Done() {
                if (owner) --waitingOwners;
            }
        } done{owner};
        return answer.get();
    }

    // Runs the work on the thread later, without waiting for it.
    void post(std::function<void()> work) {
        g_main_context_invoke_full(
            context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }

    // On the thread, once, while the first target's creator waits for it. The library looks for
    // the bus in another order than ours (a root window property left by an earlier session would
    // win over the session bus) and takes no address through its API, only $AT_SPI_BUS_ADDRESS as
    // it connects. So the variable is written here and only here: during start-up, before the
    // application's other threads get going, since a write while another thread reads the
    // environment can pull the table from under the reader.
    void findBus() {
        if (looked) return;
        looked = true;
        bus = findAccessibilityBus();
        if (bus && bus->source != AccessibilityBusLocation::Source::environment)
            setenv("AT_SPI_BUS_ADDRESS", bus->address.c_str(), 1);
    }

    // On the thread. The library keeps the first bus it connected to for the life of the
    // process.
    bool connect() {
        if (connected) return true;
        findBus();
        if (!bus) {
            // Nothing answered at the start. A bus found since is taken only where the library,
            // left to itself, finds the same one: the environment is not written any more.
            const auto found = findAccessibilityBus();
            if (!found) return false;
            const auto announced = announcedAccessibilityBus();
            if (announced && announced->address != found->address) return false;
        }
        // The library attaches its connection to the process's default main context as it
        // connects, and that context is the UI thread's event loop: that thread would read the
        // answers and events meant for this one, at the same time, in a library made for one
        // thread. So it connects where that loop cannot run beside it, and the connection is
        // moved here at once; the context is named only then, as the library ignores a context
        // it already holds.
        int initialised = 2; // 1 means already initialised
        const bool ran = besideDefaultLoop([&] {
            initialised = atspi_init();
            if (initialised <= 1) atspi_set_main_context(context);
        });
        if (!ran || initialised > 1) return false; // left for a later call
        if (DBusConnection* connection = atspi_get_a11y_bus()) keepConnectionOn(context, connection);
        atspi_set_timeout(callLimitMs, callLimitMs);
        connected = true;
        return true;
    }

private:
    bool looked = false;                         // touched only on the thread
    std::optional<AccessibilityBusLocation> bus; // found by the first look, touched only on the thread
};

struct AtspiTextTarget::Impl {
    AccessibilityThread& thread = AccessibilityThread::instance();
    // What the focus announcements keep, on the thread: the object that last announced it gained
    // the focus (a reference we hold), so an insertion need not search the focused application's
    // tree, which is slow for large applications. It outlives this object until the listener is
    // gone from the thread.
    struct FocusWatch {
        GMainContext* context = nullptr;
        AtspiAccessible* lastFocused = nullptr;
    };
    FocusWatch* watch = new FocusWatch{thread.context};
    AtspiAccessible*& lastFocused = watch->lastFocused;
    // On the thread, which also receives the announcements.
    AtspiEventListener* listener = nullptr;

    ~Impl() {
        // Not waited for: the thread may be inside a call to a busy application, and an application
        // that quits need not wait for the registry to hear that it stops listening.
        thread.post([listener = listener, watch = watch] {
            if (listener) {
                atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
                g_object_unref(listener);
            }
            if (watch->lastFocused) g_object_unref(watch->lastFocused);
            delete watch;
        });
    }

    template <class F> auto run(F work) -> decltype(work()) { return thread.run(std::move(work)); }

    // On the thread.
    bool initialize() {
        if (!thread.connect()) return false;
        if (!listener) {
            listener = atspi_event_listener_new(&Impl::onFocus, watch, nullptr);
            if (listener) atspi_event_listener_register(listener, "object:state-changed:focused", nullptr);
        }
        return true;
    }

    static void onFocus(AtspiEvent* event, void* data) {
        auto* self = static_cast<FocusWatch*>(data);
        if (event && event->detail1 == 1 && event->source && keepOn(self->context, event->source)) {
            if (self->lastFocused) g_object_unref(self->lastFocused);
            self->lastFocused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
        }
        if (event) g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    struct Focus {
        AtspiAccessible* object = nullptr; // a reference the caller drops
        bool answered = true;              // false: the focused application did not answer
    };

    // On the thread.
    Focus focused() {
        std::optional<bool> focused;
        if (lastFocused && keepOn(thread.context, lastFocused)) {
            focused = hasState(lastFocused, ATSPI_STATE_FOCUSED);
            if (focused == true) return {static_cast<AtspiAccessible*>(g_object_ref(lastFocused)), true};
        }
        // The search passes by an application that did not answer just now: it would wait again.
        const bool silent = lastFocused && !focused;
        AtspiAccessible* found = focusedObject(thread.context, silent ? lastFocused->parent.app : nullptr);
        return {found, found || !silent};
    }

    CaretCheck selectBeforeCaret(const std::string& text);
    bool replaceSelection(const std::string& text);
    std::optional<std::string> characterBeforeInsertion();
};

AtspiTextTarget::AtspiTextTarget() : impl_(std::make_unique<Impl>()) {
    // The bus is found (and the library pointed at it) before anything else runs on the thread.
    impl_->thread.run([this] { impl_->thread.findBus(); });
    // Connects in the background, so focus announcements are followed from the start; nobody
    // waits for it.
    g_main_context_invoke(
        impl_->thread.context,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->initialize();
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

AtspiTextTarget::~AtspiTextTarget() = default;

bool AtspiTextTarget::busAnnounced() {
    return findAccessibilityBus().has_value();
}

EditableTextTarget::CaretCheck AtspiTextTarget::selectBeforeCaret(const std::string& text) {
    return impl_->run([this, &text] { return impl_->selectBeforeCaret(text); });
}

bool AtspiTextTarget::replaceSelection(const std::string& text) {
    return impl_->run([this, &text] { return impl_->replaceSelection(text); });
}

std::optional<std::string> AtspiTextTarget::characterBeforeInsertion() {
    return impl_->run([this] { return impl_->characterBeforeInsertion(); });
}

namespace {

// Toolkits read the length of inserted text in different units: Qt's bridge cuts or pads the
// text to that many UTF-16 code units, GTK's takes bytes. Either way a wrong count corrupts text
// beyond ASCII.
gint insertionLength(AtspiAccessible* accessible, const std::string& text) {
    // The application answers for its toolkit; the focused object itself may not know.
    AtspiAccessible* application = atspi_accessible_get_application(accessible, nullptr);
    gchar* toolkit = application ? atspi_accessible_get_toolkit_name(application, nullptr) : nullptr;
    if (application) g_object_unref(application);
    const bool countsUtf16 = toolkit && g_ascii_strncasecmp(toolkit, "qt", 2) == 0;
    g_free(toolkit);
    if (!countsUtf16) return gint(text.size());
    gint units = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++units; // one per character ...
        if (byte >= 0xF0) ++units;          // ... and a second for those beyond the BMP
    }
    return units;
}

// Offsets in a toolkit's text: UTF-16 units for Qt, characters for the others.
gint offsetLength(AtspiAccessible* accessible, const std::string& text) {
    AtspiAccessible* application = atspi_accessible_get_application(accessible, nullptr);
    gchar* toolkit = application ? atspi_accessible_get_toolkit_name(application, nullptr) : nullptr;
    if (application) g_object_unref(application);
    const bool countsUtf16 = toolkit && g_ascii_strncasecmp(toolkit, "qt", 2) == 0;
    g_free(toolkit);
    gint units = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) != 0x80) ++units;
        if (countsUtf16 && byte >= 0xF0) ++units;
    }
    return units;
}

} // namespace

EditableTextTarget::CaretCheck AtspiTextTarget::Impl::selectBeforeCaret(const std::string& text) {
    if (text.empty() || !initialize()) return CaretCheck::unknown;
    const Focus focus = focused();
    if (!focus.object) return focus.answered ? CaretCheck::unknown : CaretCheck::noAnswer;
    AtspiAccessible* focused = focus.object;
    CaretCheck result = CaretCheck::unknown;
    if (AtspiText* textInterface = atspi_accessible_get_text_iface(focused)) {
        GError* error = nullptr;
        const gint caret = atspi_text_get_caret_offset(textInterface, &error);
        if (!error && caret >= 0) {
            result = CaretCheck::moved;
            const gint length = offsetLength(focused, text);
            if (caret >= length) {
                gchar* before = atspi_text_get_text(textInterface, caret - length, caret, &error);
                if (!error && before && text == before) {
                    // Exactly the inserted range, nothing of what the user typed around it.
                    bool done = atspi_text_set_selection(textInterface, 0, caret - length, caret, &error);
                    if (!done && !error)
                        done = atspi_text_add_selection(textInterface, caret - length, caret, &error);
                    result = done ? CaretCheck::selected : CaretCheck::refused;
                }
                g_free(before);
            }
        }
        if (error) {
            result = CaretCheck::noAnswer;
            g_error_free(error);
        }
        g_object_unref(textInterface);
    }
    g_object_unref(focused);
    return result;
}

bool AtspiTextTarget::Impl::replaceSelection(const std::string& text) {
    if (!initialize()) return false;
    AtspiAccessible* focused = this->focused().object;
    if (!focused) return false;
    bool done = false;
    AtspiText* textInterface = atspi_accessible_get_text_iface(focused);
    AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(focused);
    if (textInterface && editable && hasState(focused, ATSPI_STATE_EDITABLE) == true) {
        GError* error = nullptr;
        gint caret = atspi_text_get_caret_offset(textInterface, &error);
        if (!error && caret >= 0) {
            gint position = caret;
            gint selections = atspi_text_get_n_selections(textInterface, nullptr);
            bool ok = true;
            if (selections > 0) {
                AtspiRange* range = atspi_text_get_selection(textInterface, 0, nullptr);
                if (range && range->end_offset > range->start_offset) {
                    position = range->start_offset;
                    ok = atspi_editable_text_delete_text(editable, range->start_offset, range->end_offset,
                                                         nullptr);
                }
                if (range) g_free(range);
            }
            if (ok)
                done = atspi_editable_text_insert_text(editable, position, text.c_str(),
                                                       insertionLength(focused, text), nullptr);
        }
        if (error) g_error_free(error);
    }
    if (textInterface) g_object_unref(textInterface);
    if (editable) g_object_unref(editable);
    g_object_unref(focused);
    return done;
}

std::optional<std::string> AtspiTextTarget::Impl::characterBeforeInsertion() {
    if (!initialize()) return std::nullopt;
    AtspiAccessible* focused = this->focused().object;
    if (!focused) return std::nullopt;
    std::optional<std::string> result;
    if (AtspiText* textInterface = atspi_accessible_get_text_iface(focused)) {
        GError* error = nullptr;
        gint position = atspi_text_get_caret_offset(textInterface, &error);
        if (!error && position >= 0) {
            if (atspi_text_get_n_selections(textInterface, nullptr) > 0) {
                AtspiRange* range = atspi_text_get_selection(textInterface, 0, nullptr);
                if (range && range->end_offset > range->start_offset) position = range->start_offset;
                if (range) g_free(range);
            }
            if (position == 0) {
                result = std::string();
            } else {
                // Two units back: a character beyond the BMP takes two where offsets count UTF-16.
                const gint from = std::max(0, position - 2);
                gchar* before = atspi_text_get_text(textInterface, from, position, &error);
                if (!error && before) {
                    std::string text(before);
                    // Konsole answers one character more than asked for, the one at the caret: no
                    // more characters than units asked for stand before it.
                    std::size_t characters = 0, end = 0;
                    while (end < text.size() && characters < std::size_t(position - from)) {
                        ++characters;
                        ++end;
                        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
                    }
                    text.resize(end);
                    std::size_t start = text.size();
                    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
                    if (start > 0) --start;
                    result = text.substr(start);
                }
                g_free(before);
            }
        }
        if (error) g_error_free(error);
        g_object_unref(textInterface);
    }
    g_object_unref(focused);
    return result;
}

} // namespace Platform::Desktop
