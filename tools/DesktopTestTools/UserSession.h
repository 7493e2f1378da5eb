#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace ParlandioTest {

// A desktop session of an unprivileged user (created when missing), as the compositors want it:
// a private folder with a runtime folder (mode 700) and a home, owned by the user, and a session
// bus of its own. Programs started through it run as the user; every one is recorded and only
// those are ended, in reverse order, when the object goes. A compositor's session builds on it.
class UserSession {
public:
    explicit UserSession(const QString& user = QStringLiteral("parlandio-wayland"));
    ~UserSession();
    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    bool ready() const { return ready_; }
    const QString& error() const { return error_; }
    const QString& root() const { return root_; }
    int uid() const { return uid_; }
    QString runtimeDir() const { return root_ + "/run"; }
    QString home() const { return root_ + "/home"; }
    QString busAddress() const { return "unix:path=" + runtimeDir() + "/bus"; }
    // The environment of the user's programs.
    QProcessEnvironment environment() const { return environment_; }
    void setVariable(const QString& name, const QString& value) { environment_.insert(name, value); }

    // Starts the program as the user with the session's environment; its output goes to
    // <root>/<logName>.log. Null when it did not start.
    QProcess* start(const QString& program, const QStringList& arguments, const QString& logName,
                    const QProcessEnvironment& extra = {});
    // Runs the program as the user to its end (or `timeoutMs`); its exit code, -1 when it failed.
    int run(const QString& program, const QStringList& arguments, QString* out = nullptr,
            int timeoutMs = 20000, const QProcessEnvironment& extra = {});
    // A file written by the test and handed to the user.
    bool writeFile(const QString& path, const QByteArray& content);
    // Hands the folder (recursively) to the user.
    bool giveToUser(const QString& path) const;
    // The log a started program wrote so far.
    QString log(const QString& logName) const;
    // Ends one started program now.
    void stop(QProcess* process);

    // Whether a name is on the session bus (asked as the user).
    bool hasBusName(const QString& name);

protected:
    // The session cannot be used, for the reason given.
    void fail(const QString& error) {
        ready_ = false;
        error_ = error;
    }

private:
    QStringList asUser(const QString& program, const QStringList& arguments) const;
    QProcessEnvironment merged(const QProcessEnvironment& extra) const;

    QString user_, root_, error_;
    int uid_ = -1, gid_ = -1;
    bool ready_ = false;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

} // namespace ParlandioTest
