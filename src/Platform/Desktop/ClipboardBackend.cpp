/*
 * Turns the clipboard and primary selection content into one byte stream and back, and passes that
 * stream to a separate holder process when the application ends. handToClipboardHolder() spawns
 * the holder with pipes on its standard input and output, writes the encoded hand-over, and reads
 * back which selections were taken. decode() is the strict counterpart of encode(): it accepts one
 * complete stream or nothing. serveEventsWhile() is independent of both and keeps the main
 * thread's events running while a condition holds. setClipboardHolderProgram() has to run before
 * the hand-over to have an effect on it.
 */
#include "Platform/Desktop/ClipboardBackend.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Platform::Desktop {

namespace {

constexpr char handOverHeader[] = "parlandio-clipboard 1\n";

void encodeSelection(QByteArray& out, const char* name, const ClipboardSnapshot& snapshot) {
    // `whole` is not part of the stream, so a decoded snapshot carries its default, true.
    out += "selection " + QByteArray(name) + ' ' + QByteArray::number(snapshot.readTime) + '\n';
    for (const auto& [format, bytes] : snapshot.formats) {
        const auto form = snapshot.forms.find(format);
        const QByteArray nameBytes = format.toUtf8();
        const QByteArray type = form != snapshot.forms.end() ? form->second.type.toUtf8() : nameBytes;
        const int unit = form != snapshot.forms.end() ? form->second.unit : 8;
        // Sizes are taken after the UTF-8 conversion, in bytes, so spaces or newlines inside a
        // name, type or data cannot disturb the parsing.
        out += "format " + QByteArray::number(nameBytes.size()) + ' ' + QByteArray::number(type.size()) + ' ' +
               QByteArray::number(unit) + ' ' + QByteArray::number(bytes.size()) + '\n';
        out += nameBytes + type + bytes + '\n';
    }
}

// Reads one line's words from `at` on; false past the end.
bool takeLine(const QByteArray& stream, qsizetype& at, QList<QByteArray>& words) {
    const qsizetype end = stream.indexOf('\n', at);
    if (end < 0) return false;
    // split() keeps empty words: a doubled space changes the word count, and decode() then refuses
    // the line.
    words = stream.mid(at, end - at).split(' ');
    at = end + 1;
    return true;
}

} // namespace

QByteArray ClipboardHandOver::encode() const {
    QByteArray out(handOverHeader);
    if (clipboard) encodeSelection(out, "CLIPBOARD", *clipboard);
    if (selection) encodeSelection(out, "PRIMARY", *selection);
    out += "end\n";
    return out;
}

std::optional<ClipboardHandOver> ClipboardHandOver::decode(const QByteArray& stream) {
    if (!stream.startsWith(handOverHeader)) return std::nullopt;
    ClipboardHandOver result;
    ClipboardSnapshot* current = nullptr;
    // sizeof counts the terminating zero as well, hence the minus one: parsing starts right behind
    // the header's newline.
    qsizetype at = qsizetype(sizeof handOverHeader - 1);
    QList<QByteArray> words;
    while (takeLine(stream, at, words)) {
        bool ok = true;
        // "end" counts only as the very last line; a single byte after it voids the whole stream.
        if (words.size() == 1 && words[0] == "end") return at == stream.size() ? std::optional(result) : std::nullopt;
        if (words.size() == 3 && words[0] == "selection" && (words[1] == "CLIPBOARD" || words[1] == "PRIMARY")) {
            auto& slot = words[1] == "CLIPBOARD" ? result.clipboard : result.selection;
            // Each selection may appear once; a repeated one is refused rather than merged.
            if (slot) return std::nullopt;
            // Points into `result`, which stays in place until the return. Format lines before the
            // first selection line find it null and are refused.
            current = &slot.emplace();
            current->readTime = words[2].toUInt(&ok);
        } else if (words.size() == 5 && words[0] == "format" && current) {
            qsizetype sizes[4];
            for (int i = 0; i < 4 && ok; ++i) sizes[i] = qsizetype(words[i + 1].toLongLong(&ok));
            const qsizetype total = sizes[0] + sizes[1] + sizes[3];
            // The block and its closing newline must lie within the stream. For "format 10 10 8 5"
            // (text/plain twice, then "hello") total is 25, so at least 26 bytes must remain and
            // the one at offset 25 must be the newline.
            if (!ok || sizes[0] < 0 || sizes[1] < 0 || sizes[3] < 0 || total + 1 > stream.size() - at ||
                (sizes[2] != 8 && sizes[2] != 16 && sizes[2] != 32) || stream[at + total] != '\n')
                return std::nullopt;
            const QString name = QString::fromUtf8(stream.mid(at, sizes[0]));
            const QString type = QString::fromUtf8(stream.mid(at + sizes[0], sizes[1]));
            current->formats.emplace_back(name, stream.mid(at + sizes[0] + sizes[1], sizes[3]));
            // Only a form that differs from the default is recorded; encodeSelection() writes the
            // same default, own name and 8 bits, for a format without one.
            if (type != name || sizes[2] != 8) current->forms[name] = {type, int(sizes[2])};
            at += total + 1;
        } else {
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    // The lines ran out before "end": the stream was cut short.
    return std::nullopt;
}

namespace {

QString& holderProgram() {
    static QString path;
    return path;
}

// Writes all of `bytes`; false where the reader went away.
bool writeAll(int fd, const QByteArray& bytes) {
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t written = write(fd, bytes.constData() + at, std::size_t(bytes.size() - at));
        // A signal that interrupts the write before any byte went out is no failure; the same
        // piece is tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
    }
    return true;
}

} // namespace

void setClipboardHolderProgram(const QString& path) {
    holderProgram() = path;
}

HolderAnswer handToClipboardHolder(const char* road, const ClipboardHandOver& handOver) {
    // Both selections count as not taken until the holder names them, so each early return reports
    // that nothing was handed over.
    HolderAnswer answer;
    const QByteArray program =
        (holderProgram().isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/parlandio-clipboard-holder")
                                   : holderProgram())
            .toLocal8Bit();
    int input[2], output[2];
    // Close-on-exec keeps our own pipe ends out of the holder; if it inherited input[1], it would
    // never see the end of its input.
    if (pipe2(input, O_CLOEXEC) != 0) return answer;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return answer;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // A session of its own: the end of ours (a terminal closed, a signal to our group) is not its end.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* arguments[] = {const_cast<char*>(program.constData()), const_cast<char*>(road), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.constData(), &actions, &attributes, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The holder's ends are closed here too: with output[1] still open in this process, the read
    // below would get no end of file when the holder exits.
    close(input[0]);
    close(output[1]);
    if (spawned != 0) {
        std::printf("[Parlandio] The clipboard holder %s could not be started\n", program.constData());
        close(input[1]);
        close(output[0]);
        return answer;
    }
    // A holder that ended early must not end us with it.
    signal(SIGPIPE, SIG_IGN);
    writeAll(input[1], handOver.encode());
    // Closing the pipe gives the holder the end of file that marks the hand-over as complete.
    close(input[1]);
    QByteArray said;
    // One deadline covers the whole conversation, so a holder that sends its lines in small pieces
    // does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + holderStartBound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd polled{output[0], POLLIN, 0};
        // Running out of time only ends the waiting; the lines received so far are still evaluated
        // below.
        if (left.count() <= 0 || poll(&polled, 1, int(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got <= 0) break;
        said.append(buffer, got);
        // Searched in everything received, since one read may end in the middle of the word.
        if (said.contains("ready\n")) break;
    }
    close(output[0]);
    for (const QByteArray& line : said.split('\n')) {
        // Only a complete, exact line counts; a piece cut off by the deadline matches nothing.
        if (line == "holding CLIPBOARD") answer.clipboard = true;
        if (line == "holding PRIMARY") answer.selection = true;
        if (!line.isEmpty()) std::printf("[Parlandio] Clipboard holder: %s\n", line.constData());
    }
    return answer;
}

void serveEventsWhile(const std::function<bool()>& waiting) {
    QEventLoop loop;
    // Wakes the wait now and then: `waiting` may end by the clock alone.
    QTimer tick;
    // The condition is checked before each round, so one that is already false returns without
    // serving anything, and one that ends by the clock is noticed about 10 ms later when no other
    // event arrives.
    tick.start(10);
    while (waiting()) loop.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace Platform::Desktop
