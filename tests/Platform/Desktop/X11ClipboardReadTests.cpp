// Reading the X clipboard and primary selection without holding the event loop, against owners of
// the test's own on a private X server: each owner serves its selection from a thread of its own.
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/XcbTool.h"
#include "DesktopTestTools/XvfbEnvironment.h"
#include "TestSupport/SkipOrFail.h"
#include "Platform/Desktop/QtClipboardBackend.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTimer>

#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace ParlandioTest;
using Platform::Desktop::ClipboardSnapshot;
using Platform::Desktop::QtClipboardBackend;

namespace {

[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Owns a selection on a connection of its own and answers it from a thread, as another program
// would: TARGETS and TIMESTAMP, each format as told, and formats over 64 KiB incrementally (INCR)
// in pieces of 64 KiB.
class SelectionOwner {
public:
    enum class Answer { give, never, refuse };
    struct Format {
        std::string target;
        QByteArray bytes;
        Answer answer = Answer::give;
    };

    SelectionOwner(const char* selection, std::vector<Format> formats)
        : connection_(xcb_connect(nullptr, nullptr)), formats_(std::move(formats)) {
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        selection_ = internAtom(connection_, selection);
        targets_ = internAtom(connection_, "TARGETS");
        timestamp_ = internAtom(connection_, "TIMESTAMP");
        incr_ = internAtom(connection_, "INCR");
        for (const auto& format : formats_) atoms_.push_back(internAtom(connection_, format.target.c_str()));
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
        auto* owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_),
                                                    nullptr);
        owns_ = owner && owner->owner == window_;
        std::free(owner);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~SelectionOwner() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        xcb_disconnect(connection_);
    }
    bool owns() const { return owns_; }

private:
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property, type;
        QByteArray bytes;
        qsizetype sent = 0;
    };
    static constexpr qsizetype piece = 64 * 1024;

    void serve(std::stop_token stop) {
        pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop.stop_requested() && !xcb_connection_has_error(connection_)) {
            poll(&p, 1, 20);
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const auto kind = event->response_type & 0x7f;
                if (kind == XCB_SELECTION_REQUEST)
                    answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                if (kind == XCB_PROPERTY_NOTIFY)
                    next(*reinterpret_cast<xcb_property_notify_event_t*>(event));
                std::free(event);
            }
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        auto put = [&](xcb_atom_t type, std::uint8_t format, std::uint32_t count, const void* data) {
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, format,
                                count, data);
        };
        bool given = true;
        if (request.target == targets_) {
            std::vector<xcb_atom_t> list{targets_, timestamp_};
            list.insert(list.end(), atoms_.begin(), atoms_.end());
            put(XCB_ATOM_ATOM, 32, std::uint32_t(list.size()), list.data());
        } else if (request.target == timestamp_) {
            const std::uint32_t time = 0;
            put(XCB_ATOM_INTEGER, 32, 1, &time);
        } else {
            const auto found = std::find(atoms_.begin(), atoms_.end(), request.target);
            if (found == atoms_.end()) {
                given = false;
            } else {
                const Format& format = formats_[std::size_t(found - atoms_.begin())];
                if (format.answer == Answer::never) return;
                given = format.answer == Answer::give;
                if (given && format.bytes.size() > piece) {
                    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &events);
                    const auto size = std::uint32_t(format.bytes.size());
                    put(incr_, 32, 1, &size);
                    transfers_.push_back({request.requestor, property, request.target, format.bytes});
                } else if (given) {
                    put(request.target, 8, std::uint32_t(format.bytes.size()), format.bytes.constData());
                }
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = given ? property : xcb_atom_t(XCB_ATOM_NONE);
        xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(connection_);
    }

    // The reader took the last piece: the next one, and an empty one at the end.
    void next(const xcb_property_notify_event_t& event) {
        if (event.state != XCB_PROPERTY_DELETE) return;
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != event.window || it->property != event.atom) continue;
            const qsizetype size = std::min(piece, it->bytes.size() - it->sent);
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                                std::uint32_t(size), it->bytes.constData() + it->sent);
            xcb_flush(connection_);
            it->sent += size;
            if (size == 0) transfers_.erase(it);
            return;
        }
    }

    xcb_connection_t* connection_;
    std::vector<Format> formats_;
    std::vector<xcb_atom_t> atoms_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, timestamp_ = XCB_ATOM_NONE,
               incr_ = XCB_ATOM_NONE;
    bool owns_ = false;
    std::vector<Transfer> transfers_;
    std::jthread thread_;
};

// One asynchronous read, with a timer ticking on the event loop meanwhile.
struct AsyncRead {
    std::optional<ClipboardSnapshot> snapshot;
    int ticks = 0;
    std::chrono::milliseconds took{0};
};

AsyncRead readAsync(QtClipboardBackend& clipboard, bool selection) {
    AsyncRead read;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++read.ticks; });
    tick.start(50);
    const auto start = std::chrono::steady_clock::now();
    auto done = [&](ClipboardSnapshot snapshot) { read.snapshot = std::move(snapshot); };
    if (selection) {
        clipboard.selectionSnapshotAsync(done);
    } else {
        clipboard.snapshotAsync(done);
    }
    waitUntil([&] { return read.snapshot.has_value(); }, 30000);
    read.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return read;
}

using Formats = std::vector<std::pair<QString, QByteArray>>;

QByteArray largePayload() {
    QByteArray bytes(1 << 20, '\0');
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = char(state >> 24);
    }
    return bytes;
}

const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

struct ReadCase {
    const char* name;
    const char* selection;
    std::vector<SelectionOwner::Format> offered; // empty: no owner
    Formats expected;
    bool whole;
    // The read waits out a bound: the event loop must have run meanwhile.
    bool waits = false;
};

// More formats than a read takes: text and the first of the others come back, and the read says
// it is not whole.
std::vector<SelectionOwner::Format> manyFormats() {
    std::vector<SelectionOwner::Format> formats{{"UTF8_STRING", "viele"}};
    for (int i = 0; i < 40; ++i) formats.push_back({"application/x-format-" + std::to_string(i), QByteArray::number(i)});
    return formats;
}
Formats firstOfManyFormats() {
    Formats formats{{"text/plain", "viele"}};
    for (int i = 0; formats.size() < Platform::Desktop::clipboardReadFormatLimit; ++i)
        formats.emplace_back(QString::fromStdString("application/x-format-" + std::to_string(i)), QByteArray::number(i));
    return formats;
}

class X11ClipboardReadTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        // No owner left from another case.
        QApplication::clipboard()->clear(QClipboard::Clipboard);
        QApplication::clipboard()->clear(QClipboard::Selection);
    }
};

TEST_P(X11ClipboardReadTest, ReadsWhatTheOwnerGivesAndSaysWhatDidNotCome) {
    const ReadCase& row = GetParam();
    std::optional<SelectionOwner> owner;
    if (!row.offered.empty()) {
        owner.emplace(row.selection, row.offered);
        ASSERT_TRUE(owner->owns());
    }
    QtClipboardBackend clipboard;
    const AsyncRead read = readAsync(clipboard, std::string(row.selection) == "PRIMARY");
    ASSERT_TRUE(read.snapshot.has_value()) << "no answer within 30 s";
    EXPECT_EQ(read.snapshot->whole, row.whole);
    ASSERT_EQ(read.snapshot->formats.size(), row.expected.size());
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
        EXPECT_EQ(read.snapshot->formats[i].first, row.expected[i].first);
        EXPECT_TRUE(read.snapshot->formats[i].second == row.expected[i].second)
            << row.expected[i].first.toStdString() << ": " << read.snapshot->formats[i].second.size() << " bytes";
    }
    if (row.waits) {
        // A held main thread would tick once at most, after the wait.
        EXPECT_GE(read.took, std::chrono::milliseconds(900));
        EXPECT_GE(read.ticks, 4) << "in " << read.took.count() << " ms";
    }
}

using Answer = SelectionOwner::Answer;

INSTANTIATE_TEST_SUITE_P(
    Owners, X11ClipboardReadTest,
    ::testing::Values(
        ReadCase{"SeveralFormatsAllBackUnderTheToolkitsNames",
                 "CLIPBOARD",
                 {{"STRING", "Gr\xfc\xdf" "e"},
                  {"UTF8_STRING", "Grüße"},
                  {"TEXT", "Gr\xfc\xdf" "e"},
                  {"image/png", png},
                  {"text/html", "<b>Grüße</b>"},
                  {"text/plain;charset=utf-8", "Grüße"}},
                 {{"text/plain", "Grüße"},
                  {"text/html", "<b>Grüße</b>"},
                  {"text/plain;charset=utf-8", "Grüße"},
                  {"image/png", png}},
                 true},
        ReadCase{"Latin1TextOnlyBecomesUtf8",
                 "CLIPBOARD",
                 {{"STRING", QByteArray("Gr\xfc\xdf" "e\0", 6)}},
                 {{"text/plain", "Grüße"}},
                 true},
        ReadCase{"TheSelectionToo", "PRIMARY", {{"UTF8_STRING", "markiert"}}, {{"text/plain", "markiert"}}, true},
        ReadCase{"AFormatNeverAnsweredIsSaidAndTheRestKept",
                 "CLIPBOARD",
                 {{"UTF8_STRING", "Hallo"}, {"image/png", png, Answer::never}, {"text/html", "<i>Hallo</i>"}},
                 {{"text/plain", "Hallo"}, {"text/html", "<i>Hallo</i>"}},
                 false,
                 true},
        ReadCase{"AFormatRefusedIsSaidAndTheRestKept",
                 "CLIPBOARD",
                 {{"UTF8_STRING", "Hallo"}, {"image/png", png, Answer::refuse}},
                 {{"text/plain", "Hallo"}},
                 false},
        ReadCase{"ALargeFormatComesInPiecesWhole", "CLIPBOARD", {{"image/png", largePayload()}},
                 {{"image/png", largePayload()}}, true},
        ReadCase{"FormatsPastTheLimitAreSaid", "CLIPBOARD", manyFormats(), firstOfManyFormats(), false},
        ReadCase{"NoOwnerIsEmptyAndWhole", "CLIPBOARD", {}, {}, true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Our own process's content, which the toolkit serves on the main thread: known without waiting.
TEST(X11ClipboardReadOwnTest, OurOwnContentIsReadAsTheToolkitHoldsIt) {
    if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    auto* data = new QMimeData;
    data->setText("eigen");
    data->setData("image/png", png);
    QApplication::clipboard()->setMimeData(data);
    QtClipboardBackend clipboard;
    const AsyncRead read = readAsync(clipboard, false);
    ASSERT_TRUE(read.snapshot.has_value());
    EXPECT_TRUE(read.snapshot->whole);
    const Formats expected{{"text/plain", "eigen"}, {"image/png", png}};
    EXPECT_EQ(read.snapshot->formats, expected);
}

// Reads one target of the clipboard as another X client would, serving this process's event loop
// (the toolkit answers from it) meanwhile.
std::optional<QByteArray> targetAsAnotherClient(const char* target) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::nullopt;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t property = internAtom(c, "PARLANDIO_TEST_READ");
    xcb_convert_selection(c, window, internAtom(c, "CLIPBOARD"), internAtom(c, target), property, XCB_CURRENT_TIME);
    xcb_flush(c);
    std::optional<xcb_atom_t> answered;
    waitUntil([&] {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY)
                answered = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property;
            std::free(event);
        }
        return answered.has_value();
    });
    std::optional<QByteArray> bytes;
    if (answered && *answered != XCB_ATOM_NONE) {
        auto* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (reply)
            bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        std::free(reply);
    }
    xcb_disconnect(c);
    return bytes;
}

// What is read is put back through the toolkit: other programs get each target as the owner gave it.
TEST(X11ClipboardReadOwnTest, WhatWasReadComesBackAsTheOwnerGaveIt) {
    if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    const std::vector<SelectionOwner::Format> offered{{"UTF8_STRING", "Grüße"},
                                                      {"STRING", "Gr\xfc\xdf" "e"},
                                                      {"text/plain;charset=utf-8", "Grüße"},
                                                      {"text/html", "<b>Grüße</b>"},
                                                      {"image/png", png}};
    QtClipboardBackend clipboard;
    AsyncRead read;
    {
        SelectionOwner owner("CLIPBOARD", offered);
        ASSERT_TRUE(owner.owns());
        read = readAsync(clipboard, false);
    }
    ASSERT_TRUE(read.snapshot.has_value());
    ASSERT_TRUE(read.snapshot->whole);
    clipboard.restore(*read.snapshot);
    for (const auto& format : offered)
        EXPECT_EQ(targetAsAnotherClient(format.target.c_str()), std::optional<QByteArray>(format.bytes))
            << format.target;
}

} // namespace
