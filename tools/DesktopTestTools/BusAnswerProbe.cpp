// Asks an application's own D-Bus object, again and again, how it is (an Introspect call, which
// its main thread answers: the object lives there), and says how long each answer took. A test
// reads from it whether the main thread was held while something else stood still.
//
//   ParlandioBusAnswerProbe PID PATH INTERFACE [EVERY_MS]
//
// Finds the connection of process PID on the session bus whose object at PATH offers INTERFACE,
// then asks it every EVERY_MS milliseconds (50 by default), one call at a time, until it is ended.
// Every event is one line on standard output, times on the steady clock in milliseconds:
//   found <bus name>
//   answer <sent> <took>      an answer (also an error answer) to the call sent at <sent>
//   lost <sent> <took>        the call got no answer within its bound, or the name went away (then
//                             the probe ends)
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long milliseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void sayLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// One call's bound: far beyond any stop a test makes, so a held main thread shows as a long answer.
constexpr int callBoundMs = 60000;

QDBusMessage introspect(const QString& service, const QString& path) {
    return QDBusMessage::createMethodCall(
        service, path, QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
}

std::optional<QString> findConnection(QDBusConnection& bus, uint pid, const QString& path,
                                      const QString& interface) {
    QDBusConnectionInterface* daemon = bus.interface();
    const auto names = daemon->registeredServiceNames();
    if (!names.isValid()) return std::nullopt;
    for (const QString& name : names.value()) {
        if (!name.startsWith(':')) continue;
        const auto owner = daemon->servicePid(name);
        if (!owner.isValid() || owner.value() != pid) continue;
        const QDBusMessage reply = bus.call(introspect(name, path), QDBus::Block, 5000);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
            reply.arguments().first().toString().contains(interface))
            return name;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PID PATH INTERFACE [EVERY_MS]\n", argv[0]);
        return 2;
    }
    const uint pid = uint(std::strtoul(argv[1], nullptr, 10));
    const QString path = QString::fromLocal8Bit(argv[2]);
    const QString interface = QString::fromLocal8Bit(argv[3]);
    const auto every = std::chrono::milliseconds(argc > 4 ? std::atoi(argv[4]) : 50);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    std::optional<QString> target;
    while (!(target = findConnection(bus, pid, path, interface)))
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sayLine("found " + target->toStdString());

    Clock::time_point next = Clock::now();
    for (;;) {
        const Clock::time_point sent = Clock::now();
        const QDBusMessage reply = bus.call(introspect(*target, path), QDBus::Block, callBoundMs);
        const Clock::time_point answered = Clock::now();
        const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(answered - sent).count();
        const bool gone = reply.type() == QDBusMessage::ErrorMessage &&
                          reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
        const bool lost = gone || (reply.type() == QDBusMessage::ErrorMessage &&
                                   reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply"));
        sayLine(std::string(lost ? "lost " : "answer ") + std::to_string(milliseconds(sent)) + " " +
                std::to_string(took));
        if (gone) return 0;
        next = std::max(next + every, answered);
        std::this_thread::sleep_until(next);
    }
}
