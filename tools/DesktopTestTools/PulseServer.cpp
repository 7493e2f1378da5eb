#include "DesktopTestTools/PulseServer.h"

#include "DesktopTestTools/EventLoop.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace ParlandioTest {

PulseServer::PulseServer(const QString& root, int rate, int channels, const QString& extraScript)
    : runtimeDir_(root + "/run"), homeDir_(root + "/home"), fifo_(runtimeDir_ + "/mic.fifo"), rate_(rate),
      channels_(channels) {
    QDir().mkpath(runtimeDir_);
    QDir().mkpath(homeDir_);
    QFile script(root + "/pulse.pa");
    if (!script.open(QIODevice::WriteOnly)) return;
    script.write(QStringLiteral("load-module module-native-protocol-unix\n"
                                "load-module module-pipe-source source_name=testmic file=%1 format=s16le "
                                "rate=%2 channels=%3\nset-default-source testmic\n%4")
                     .arg(fifo_)
                     .arg(rate)
                     .arg(channels)
                     .arg(extraScript)
                     .toUtf8());
    script.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtimeDir_);
    env.insert("HOME", homeDir_);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("pulseaudio", {"-n", "-F", root + "/pulse.pa", "--daemonize=no", "--exit-idle-time=-1",
                                  "--disable-shm=yes", "--log-target=stderr", "--log-level=0"});
    if (!process_.waitForStarted()) return;
    const QString socket = runtimeDir_ + "/pulse/native";
    ready_ = waitUntil([&] { return QFile::exists(socket) && QFile::exists(fifo_); }, 10000);
}

PulseServer::~PulseServer() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(3000)) process_.kill();
    process_.waitForFinished();
}

bool PulseServer::play(const std::vector<std::int16_t>& interleaved) const {
    const int fd = ::open(fifo_.toLocal8Bit().constData(), O_WRONLY);
    if (fd < 0) return false;
    const std::size_t chunk = std::size_t(rate_ / 20) * std::size_t(channels_);
    auto next = std::chrono::steady_clock::now();
    bool written = true;
    for (std::size_t offset = 0; written && offset < interleaved.size(); offset += chunk) {
        const std::size_t count = std::min(chunk, interleaved.size() - offset);
        written = ::write(fd, interleaved.data() + offset, count * 2) == ssize_t(count * 2);
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
    }
    ::close(fd);
    return written;
}

} // namespace ParlandioTest
