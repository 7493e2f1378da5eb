// Reading the X clipboard and primary selection without holding the event loop, and putting what was
// read back, against owners and readers of the test's own on a private X server: each owner serves
// its selection from a thread of its own.
#include "DesktopTestTools/EventLoop.h"
#include "DesktopTestTools/SelectionReader.h"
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

#include <QFile>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace ParlandioTest;
using Platform::Desktop::ClipboardSnapshot;
using Platform::Desktop::QtClipboardBackend;

namespace {

[[maybe_unused]] auto* environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// Owns a selection on a connection of its own and answers it from a thread, as another program
// would: TARGETS (as a list of atoms, or as text where told) and TIMESTAMP, each format as told
// (its type and unit, after its delay), and formats over 64 KiB incrementally (INCR) in pieces of
// 64 KiB.
class SelectionOwner {
public:
    enum class Answer { give, never, refuse };
    struct Format {
        std::string target;
        QByteArray bytes;
        Answer answer = Answer::give;
        std::string type = {}; // the target's own where empty
        std::uint8_t unit = 8;
        std::chrono::milliseconds delay{0};
    };
    enum class Targets { atoms, string };

    SelectionOwner(const char* selection, std::vector<Format> formats, Targets targets = Targets::atoms)
        : connection_(xcb_connect(nullptr, nullptr)), formats_(std::move(formats)), targetsAs_(targets) {
        if (xcb_connection_has_error(connection_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        selection_ = internAtom(connection_, selection);
        targets_ = internAtom(connection_, "TARGETS");
        timestamp_ = internAtom(connection_, "TIMESTAMP");
        incr_ = internAtom(connection_, "INCR");
        for (const auto& format : formats_) {
            atoms_.push_back(internAtom(connection_, format.target.c_str()));
            types_.push_back(format.type.empty() ? atoms_.back() : internAtom(connection_, format.type.c_str()));
        }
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
    // Requests for a format (not TARGETS) received so far, counted as they arrive.
    int formatRequests() const { return formatRequests_; }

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
                if (kind == XCB_SELECTION_REQUEST) {
                    const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event);
                    // An owner converting on request: it takes its time, one request after the other.
                    const auto found = std::find(atoms_.begin(), atoms_.end(), request.target);
                    if (found != atoms_.end()) ++formatRequests_;
                    const auto until = std::chrono::steady_clock::now() +
                                       (found == atoms_.end() ? std::chrono::milliseconds(0)
                                                              : formats_[std::size_t(found - atoms_.begin())].delay);
                    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    answer(request);
                }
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
            if (targetsAs_ == Targets::atoms) {
                put(XCB_ATOM_ATOM, 32, std::uint32_t(list.size()), list.data());
            } else {
                // The atoms' bytes, typed as text.
                put(XCB_ATOM_STRING, 8, std::uint32_t(list.size() * 4), list.data());
            }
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
                    transfers_.push_back({request.requestor, property, types_[std::size_t(found - atoms_.begin())],
                                          format.bytes});
                } else if (given) {
                    put(types_[std::size_t(found - atoms_.begin())], format.unit,
                        std::uint32_t(format.bytes.size() / (format.unit / 8)), format.bytes.constData());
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
    Targets targetsAs_;
    std::vector<xcb_atom_t> atoms_, types_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, timestamp_ = XCB_ATOM_NONE,
               incr_ = XCB_ATOM_NONE;
    bool owns_ = false;
    std::atomic<int> formatRequests_{0};
    std::vector<Transfer> transfers_;
    std::jthread thread_;
};

// Until the server answered what the clipboard asked of it.
void settle(QtClipboardBackend& clipboard) {
    bool settled = false;
    clipboard.whenSettled([&] { settled = true; });
    ASSERT_TRUE(waitUntil([&] { return settled; }));
}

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
using Answer = SelectionOwner::Answer;

QByteArray payload(qsizetype size, std::uint32_t seed = 12345) {
    QByteArray bytes(size, '\0');
    std::uint32_t state = seed;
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
    SelectionOwner::Targets targets = SelectionOwner::Targets::atoms;
};

// More formats than a read takes: text and the first of the others come back, and the read says
// it is not whole.
std::vector<SelectionOwner::Format> manyFormats() {
    std::vector<SelectionOwner::Format> formats{{"UTF8_STRING", "viele"}};
    for (int i = 0; i < 40; ++i) formats.push_back({"application/x-format-" + std::to_string(i), QByteArray::number(i)});
    return formats;
}
Formats firstOfManyFormats() {
    Formats formats{{"UTF8_STRING", "viele"}};
    for (int i = 0; formats.size() < Platform::Desktop::clipboardReadFormatLimit; ++i)
        formats.emplace_back(QString::fromStdString("application/x-format-" + std::to_string(i)), QByteArray::number(i));
    return formats;
}

// An image viewer that converts each format on request, 0.6 s each.
std::vector<SelectionOwner::Format> slowFormats() {
    std::vector<SelectionOwner::Format> formats;
    for (const char* target : {"UTF8_STRING", "text/html", "image/png", "image/bmp", "image/jpeg"})
        formats.push_back({target, QByteArray(target) + " bytes", Answer::give, {}, 8, std::chrono::milliseconds(600)});
    return formats;
}
Formats slowFormatsBack() {
    Formats formats;
    for (const char* target : {"UTF8_STRING", "text/html", "image/png", "image/bmp", "image/jpeg"})
        formats.emplace_back(target, QByteArray(target) + " bytes");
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
        owner.emplace(row.selection, row.offered, row.targets);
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

INSTANTIATE_TEST_SUITE_P(
    Owners, X11ClipboardReadTest,
    ::testing::Values(
        ReadCase{"SeveralFormatsAllBackAsGivenTextFirst",
                 "CLIPBOARD",
                 {{"STRING", "Gr\xfc\xdf"
                             "e"},
                  {"UTF8_STRING", "Grüße"},
                  {"TEXT", "Gr\xfc\xdf"
                           "e"},
                  {"image/png", png},
                  {"text/html", "<b>Grüße</b>"},
                  {"text/plain;charset=utf-8", "Grüße"}},
                 {{"STRING", "Gr\xfc\xdf"
                             "e"},
                  {"UTF8_STRING", "Grüße"},
                  {"TEXT", "Gr\xfc\xdf"
                           "e"},
                  {"text/html", "<b>Grüße</b>"},
                  {"text/plain;charset=utf-8", "Grüße"},
                  {"image/png", png}},
                 true},
        ReadCase{"TheBytesStayAsGiven",
                 "CLIPBOARD",
                 {{"STRING", QByteArray("Gr\xfc\xdf"
                                        "e\0",
                                        6)}},
                 {{"STRING", QByteArray("Gr\xfc\xdf"
                                        "e\0",
                                        6)}},
                 true},
        ReadCase{
            "TheSelectionToo", "PRIMARY", {{"UTF8_STRING", "markiert"}}, {{"UTF8_STRING", "markiert"}}, true},
        ReadCase{"AFormatNeverAnsweredIsSaidAndWhatCameBeforeKept",
                 "CLIPBOARD",
                 {{"UTF8_STRING", "Hallo"}, {"image/png", png, Answer::never}, {"text/html", "<i>Hallo</i>"}},
                 {{"UTF8_STRING", "Hallo"}, {"text/html", "<i>Hallo</i>"}},
                 false,
                 true},
        // An owner that lists a format and then refuses it itself (GTK's icon formats for a large
        // image) had nothing there to lose.
        ReadCase{"AFormatTheOwnerRefusesIsNoLoss",
                 "CLIPBOARD",
                 {{"UTF8_STRING", "Hallo"}, {"image/png", png, Answer::refuse}, {"image/bmp", "BM"}},
                 {{"UTF8_STRING", "Hallo"}, {"image/bmp", "BM"}},
                 true},
        ReadCase{"AnOwnerSlowForEachFormatGetsEveryOneBack", "CLIPBOARD", slowFormats(), slowFormatsBack(),
                 true, true},
        ReadCase{"TargetsAsTextAreNoListTheTextIsAskedDirectly",
                 "CLIPBOARD",
                 {{"UTF8_STRING", "Grüße"}, {"image/png", png}},
                 {{"UTF8_STRING", "Grüße"}},
                 false,
                 false,
                 SelectionOwner::Targets::string},
        ReadCase{"ALargeFormatComesInPiecesWhole",
                 "CLIPBOARD",
                 {{"image/png", payload(1 << 20)}},
                 {{"image/png", payload(1 << 20)}},
                 true},
        ReadCase{"FormatsPastTheLimitAreSaid", "CLIPBOARD", manyFormats(), firstOfManyFormats(), false},
        ReadCase{"NoOwnerIsEmptyAndWhole", "CLIPBOARD", {}, {}, true}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// One target of a selection as another X client reads it (SelectionReader waits in a loop of its
// own: the owner under test serves from its own thread).
using Target = SelectionTarget;

struct PutBackCase {
    const char* name;
    std::vector<SelectionOwner::Format> offered;
    bool whole = true;
    SelectionOwner::Targets targets = SelectionOwner::Targets::atoms;
};

// Fourteen formats of the kinds desktop programs offer, with types and units that are not the
// target's own bytes.
std::vector<SelectionOwner::Format> fourteenFormats() {
    const QByteArray dash = "Gedankenstrich \xe2\x80\x93 hier";
    QByteArray color(8, '\0');
    const std::uint16_t rgba[4] = {0x1234, 0xabcd, 0x8000, 0xffff};
    std::memcpy(color.data(), rgba, sizeof rgba);
    const QString url = QStringLiteral("https://example.org/\nBeispiel");
    const QByteArray mozUrl(reinterpret_cast<const char*>(url.utf16()), url.size() * 2);
    return {{"UTF8_STRING", dash},
            {"STRING", dash},
            {"TEXT", dash, Answer::give, "STRING"},
            {"text/plain", dash},
            {"text/plain;charset=utf-8", dash},
            {"COMPOUND_TEXT", "Gedankenstrich - hier"},
            {"text/html", "<meta charset=utf-8><b>" + dash + "</b>"},
            {"text/uri-list", "https://example.org/\r\n"},
            {"text/x-moz-url", mozUrl},
            {"application/x-color", color, Answer::give, {}, 16},
            {"image/png", png},
            {"application/x-kde-cutselection", "0"},
            {"chromium/x-web-custom-data", payload(300, 7)},
            {"application/x-qt-image", payload(100, 9)}};
}

class X11ClipboardPutBackTest : public ::testing::TestWithParam<PutBackCase> {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        QApplication::clipboard()->clear(QClipboard::Clipboard);
    }
};

// What is read is put back by our own owner: other programs get every target byte for byte, with
// the type and unit the owner gave it, once the owner has gone.
TEST_P(X11ClipboardPutBackTest, EveryFormatComesBackAsTheOwnerGaveIt) {
    const PutBackCase& row = GetParam();
    QtClipboardBackend clipboard;
    SelectionReader reader;
    std::map<std::string, Target> given;
    AsyncRead read;
    {
        SelectionOwner owner("CLIPBOARD", row.offered, row.targets);
        ASSERT_TRUE(owner.owns());
        for (const auto& format : row.offered) {
            const auto target = reader.read("CLIPBOARD", format.target);
            ASSERT_TRUE(target.has_value()) << format.target;
            given[format.target] = *target;
        }
        read = readAsync(clipboard, false);
    }
    ASSERT_TRUE(read.snapshot.has_value());
    EXPECT_EQ(read.snapshot->whole, row.whole);
    // As after a dictation: over the text we put.
    clipboard.putText("Diktat", "token", {});
    settle(clipboard);
    clipboard.restore(*read.snapshot);
    settle(clipboard);
    const auto targets = reader.targets("CLIPBOARD");
    for (const auto& format : row.offered) {
        SCOPED_TRACE(format.target);
        if (!row.whole && format.target != "UTF8_STRING") continue; // only the text was asked
        EXPECT_NE(std::find(targets.begin(), targets.end(), format.target), targets.end());
        EXPECT_EQ(reader.read("CLIPBOARD", format.target), std::optional<Target>(given[format.target]));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, X11ClipboardPutBackTest,
    ::testing::Values(PutBackCase{"FourteenFormats", fourteenFormats()},
                      PutBackCase{"XclipText", {{"UTF8_STRING", "wie xclip es anbietet \xe2\x80\x93 ok"}}},
                      PutBackCase{"AnImageOfThreeMegabytes", {{"image/png", payload(3 << 20, 3)}}},
                      PutBackCase{"ThirtyMegabytesOfTextInPieces",
                                  {{"UTF8_STRING", QByteArray(30 << 20, 'x')}, {"text/plain", "kurz"}}},
                      PutBackCase{"AnOwnerSlowForEachFormat", slowFormats()},
                      PutBackCase{"TargetsAsText",
                                  {{"UTF8_STRING", "Grüße"}, {"image/png", png}},
                                  false,
                                  SelectionOwner::Targets::string}),
    [](const ::testing::TestParamInfo<PutBackCase>& info) { return std::string(info.param.name); });

// What the toolkit of this very process owns (a copy in the settings window) is asked of the server
// as any owner's: the toolkit answers from the event loop, which the read does not hold.
TEST(X11ClipboardOwnTest, WhatTheToolkitOfThisProcessOwnsIsReadAsAnyOwners) {
    if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    auto* data = new QMimeData;
    data->setText("eigen");
    data->setData("image/png", png);
    QApplication::clipboard()->setMimeData(data);
    QtClipboardBackend clipboard;
    const AsyncRead read = readAsync(clipboard, false);
    ASSERT_TRUE(read.snapshot.has_value());
    EXPECT_TRUE(read.snapshot->whole);
    const auto& formats = read.snapshot->formats;
    EXPECT_NE(std::find(formats.begin(), formats.end(), std::pair<QString, QByteArray>("UTF8_STRING", "eigen")),
              formats.end());
    EXPECT_NE(std::find(formats.begin(), formats.end(), std::pair<QString, QByteArray>("image/png", png)),
              formats.end());
}

// What we hold ourselves is known without asking; the dictation we put goes to every reader under
// the usual text targets, each fetch named by its client; an empty clipboard is left empty again.
TEST(X11ClipboardOwnTest, OurOwnTextIsServedNamedAndAnEmptyClipboardComesBackEmpty) {
    if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    QApplication::clipboard()->clear(QClipboard::Clipboard);
    QtClipboardBackend clipboard;
    const AsyncRead before = readAsync(clipboard, false);
    ASSERT_TRUE(before.snapshot.has_value());
    EXPECT_TRUE(before.snapshot->isEmpty());
    EXPECT_TRUE(before.snapshot->whole);

    std::vector<std::pair<QString, QByteArray>> served;
    std::vector<QtClipboardBackend::Reader> readers;
    clipboard.putText("Diktat \xe2\x80\x93 Grüße", "token-1", [&](auto fetch) { readers.push_back(fetch.reader); });
    settle(clipboard);
    EXPECT_TRUE(clipboard.holdsToken("token-1"));
    EXPECT_FALSE(clipboard.holdsToken("token-2"));
    const AsyncRead own = readAsync(clipboard, false);
    ASSERT_TRUE(own.snapshot.has_value());
    EXPECT_EQ(own.snapshot->formats, QtClipboardBackend::textContent("Diktat \xe2\x80\x93 Grüße", "token-1").formats);
    EXPECT_TRUE(readers.empty()) << "our own read is no fetch";

    SelectionReader reader;
    EXPECT_EQ(reader.read("CLIPBOARD", "UTF8_STRING"),
              std::optional<Target>(Target{"Diktat \xe2\x80\x93 Grüße", "UTF8_STRING", 8}));
    EXPECT_EQ(reader.read("CLIPBOARD", "STRING"), std::optional<Target>(Target{"Diktat ? Gr\xfc\xdf" "e", "STRING", 8}));
    // The toolkit of this very process reads it too: the owner does not wait for the main thread.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Diktat \u2013 Grüße"));
    ASSERT_TRUE(waitUntil([&] { return readers.size() >= 3; }));
    EXPECT_TRUE(readers[0].has_value());
    EXPECT_TRUE(clipboard.namesFetchesBy(readers[0]));

    clipboard.restore(*before.snapshot);
    settle(clipboard);
    EXPECT_FALSE(clipboard.holdsToken("token-1"));
    EXPECT_FALSE(reader.read("CLIPBOARD", "UTF8_STRING").has_value());
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
}

// The clipboard holders running now on this test's display.
int holdersRunning() {
    const QByteArray display = "DISPLAY=" + qgetenv("DISPLAY");
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::error_code unreadable;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable);
        if (unreadable || exe != std::filesystem::path(PARLANDIO_CLIPBOARD_HOLDER)) continue;
        QFile environment(QString::fromStdString((entry.path() / "environ").string()));
        if (environment.open(QIODevice::ReadOnly) && environment.readAll().split('\0').contains(display))
            ++count;
    }
    return count;
}

// xclip offers its text alone; GTK an image in several formats, of which it refuses the icon
// formats for a large image.
std::vector<SelectionOwner::Format> xclipText() {
    return {{"UTF8_STRING", "wie xclip es anbietet \xe2\x80\x93 ok"}};
}
std::vector<SelectionOwner::Format> gtkImage() {
    return {{"image/png", payload(40000, 5)},     {"image/bmp", payload(30000, 6)},
            {"image/jpeg", payload(20000, 7)},    {"image/tiff", payload(10000, 8)},
            {"image/x-icon", {}, Answer::refuse}, {"image/x-ico", {}, Answer::refuse}};
}

struct QuitCase {
    const char* name;
    std::vector<SelectionOwner::Format> offered;
    // A clipboard manager that asks for each format 0.5 s after the one before.
    bool manager;
};

class X11ClipboardQuitTest : public ::testing::TestWithParam<QuitCase> {
protected:
    void SetUp() override {
        if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
        Platform::Desktop::setClipboardHolderProgram(PARLANDIO_CLIPBOARD_HOLDER);
    }
};

// After a dictation our own owner holds the old clipboard again; when the application ends, it
// stays whole (every target's bytes, type and unit) although the program that copied no longer
// owns it: kept by the desktop's clipboard manager, or else by our holder, which ends once the
// user copies anew. The selection the paste took too comes back and stays as well.
TEST_P(X11ClipboardQuitTest, TheOldClipboardOutlivesTheApplication) {
    const QuitCase& row = GetParam();
    SelectionReader reader;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QProcess manager;
        QString managerSaid;
        if (row.manager) {
            manager.start(PARLANDIO_CLIPBOARD_MANAGER, {"--save-every-format", "500"});
            ASSERT_TRUE(waitUntil([&] {
                managerSaid += QString::fromUtf8(manager.readAllStandardOutput());
                return managerSaid.contains("ready\n");
            }));
        }
        SelectionOwner copied("CLIPBOARD", row.offered);
        SelectionOwner selected("PRIMARY", {{"UTF8_STRING", "markiert"}});
        ASSERT_TRUE(copied.owns() && selected.owns());
        std::map<std::string, Target> given;
        for (const auto& format : row.offered)
            if (const auto target = reader.read("CLIPBOARD", format.target)) given[format.target] = *target;
        {
            QtClipboardBackend clipboard;
            const AsyncRead read = readAsync(clipboard, false);
            const AsyncRead readSelection = readAsync(clipboard, true);
            ASSERT_TRUE(read.snapshot && readSelection.snapshot);
            EXPECT_TRUE(read.snapshot->whole);
            clipboard.putText("Diktat", "token", {}, true);
            settle(clipboard);
            ASSERT_TRUE(clipboard.holdsToken("token") && clipboard.selectionHoldsToken("token"));
            clipboard.restore(*read.snapshot);
            clipboard.restoreSelection(*readSelection.snapshot);
            settle(clipboard);
            clipboard.handOverBeforeQuit();
        } // the application has ended
        // The manager takes the clipboard over once we have gone.
        if (row.manager) {
            managerSaid += QString::fromUtf8(manager.readAllStandardOutput());
            EXPECT_TRUE(managerSaid.contains(QStringLiteral("saved formats %1\n").arg(given.size())))
                << managerSaid.toStdString();
            EXPECT_TRUE(waitUntil([&] {
                managerSaid += QString::fromUtf8(manager.readAllStandardOutput());
                return managerSaid.contains(QStringLiteral("took over formats %1\n").arg(given.size()));
            })) << managerSaid.toStdString();
        }
        for (const auto& [target, bytes] : given) {
            SCOPED_TRACE(target);
            EXPECT_EQ(reader.read("CLIPBOARD", target), std::optional<Target>(bytes));
        }
        EXPECT_EQ(reader.read("PRIMARY", "UTF8_STRING"),
                  std::optional<Target>(Target{"markiert", "UTF8_STRING", 8}));
        EXPECT_EQ(holdersRunning(), 1);
        // A new copy: whoever kept the old content lets it go, and the holder ends.
        SelectionOwner newClipboard("CLIPBOARD", {{"UTF8_STRING", "neu"}});
        SelectionOwner newSelection("PRIMARY", {{"UTF8_STRING", "neu markiert"}});
        EXPECT_TRUE(waitUntil([] { return holdersRunning() == 0; }, 10000));
        EXPECT_EQ(reader.read("CLIPBOARD", "UTF8_STRING"),
                  std::optional<Target>(Target{"neu", "UTF8_STRING", 8}));
        if (row.manager) {
            manager.terminate();
            manager.waitForFinished();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, X11ClipboardQuitTest,
                         ::testing::Values(QuitCase{"XclipTextNoManager", xclipText(), false},
                                           QuitCase{"GtkImageNoManager", gtkImage(), false},
                                           QuitCase{"XclipTextToALateManager", xclipText(), true},
                                           QuitCase{"GtkImageToALateManager", gtkImage(), true}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                             return std::string(info.param.name);
                         });

// The user copies while a dictation reads the clipboard or before it puts its text: the put does
// not take their newer copy; read again, it is what comes back after the paste. A copy after the
// put stays too: the put-back does not go over it.
TEST(X11ClipboardNewerCopyTest, TheUsersNewerCopyWins) {
    if (!XvfbEnvironment::server()) PARLANDIO_SKIP_OR_FAIL("Xvfb is not available");
    SelectionReader reader;
    const auto text = [&] { return reader.read("CLIPBOARD", "UTF8_STRING"); };
    const auto utf8 = [](const char* bytes) {
        return std::optional<Target>(Target{bytes, "UTF8_STRING", 8});
    };
    QtClipboardBackend clipboard;
    std::optional<SelectionOwner> old, user, later;

    SCOPED_TRACE("a copy between the read and the put");
    old.emplace("CLIPBOARD", std::vector<SelectionOwner::Format>{{"UTF8_STRING", "alt"}});
    AsyncRead read = readAsync(clipboard, false);
    ASSERT_TRUE(read.snapshot && read.snapshot->whole);
    user.emplace("CLIPBOARD", std::vector<SelectionOwner::Format>{{"UTF8_STRING", "neu"}});
    clipboard.putText("Diktat", "t1", {});
    settle(clipboard);
    EXPECT_FALSE(clipboard.holdsToken("t1"));
    EXPECT_EQ(text(), utf8("neu"));
    read = readAsync(clipboard, false);
    ASSERT_TRUE(read.snapshot.has_value());
    EXPECT_EQ(read.snapshot->formats, (Formats{{"UTF8_STRING", "neu"}}));
    clipboard.putText("Diktat", "t2", {});
    settle(clipboard);
    EXPECT_TRUE(clipboard.holdsToken("t2"));
    EXPECT_EQ(text(), utf8("Diktat"));
    clipboard.restore(*read.snapshot);
    settle(clipboard);
    user.reset();
    EXPECT_EQ(text(), utf8("neu"));

    SCOPED_TRACE("a copy during a slow owner's read");
    old.emplace("CLIPBOARD", slowFormats());
    std::optional<ClipboardSnapshot> slowRead;
    clipboard.snapshotAsync([&](ClipboardSnapshot snapshot) { slowRead = std::move(snapshot); });
    // The owner converts its second format: the read is under way.
    ASSERT_TRUE(waitUntil([&] { return old->formatRequests() >= 2; }));
    user.emplace("CLIPBOARD", std::vector<SelectionOwner::Format>{{"UTF8_STRING", "neuer"}});
    ASSERT_TRUE(waitUntil([&] { return slowRead.has_value(); }, 30000));
    clipboard.putText("Diktat", "t3", {});
    settle(clipboard);
    EXPECT_FALSE(clipboard.holdsToken("t3"));
    EXPECT_EQ(text(), utf8("neuer"));

    SCOPED_TRACE("a copy after the put");
    read = readAsync(clipboard, false);
    ASSERT_TRUE(read.snapshot.has_value());
    clipboard.putText("Diktat", "t4", {});
    settle(clipboard);
    ASSERT_TRUE(clipboard.holdsToken("t4"));
    later.emplace("CLIPBOARD", std::vector<SelectionOwner::Format>{{"UTF8_STRING", "am neuesten"}});
    ASSERT_TRUE(waitUntil([&] { return !clipboard.holdsToken("t4"); }));
    clipboard.restore(*read.snapshot);
    settle(clipboard);
    EXPECT_EQ(text(), utf8("am neuesten"));
}

} // namespace
