// A small text window for the desktop tests: its title is the first argument, and every change of
// its text is written to the file named by the second argument. A third argument "readonly" makes
// a field that takes no paste (and so never fetches one).
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc < 3) return 2;
    QString output = QString::fromLocal8Bit(argv[2]);
    QLineEdit edit;
    edit.setWindowTitle(QString::fromLocal8Bit(argv[1]));
    edit.resize(400, 40);
    if (argc > 3 && QString::fromLocal8Bit(argv[3]) == QLatin1String("readonly")) edit.setReadOnly(true);
    auto write = [output](const QString& text) {
        QFile file(output + ".tmp");
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(text.toUtf8());
        file.close();
        QFile::remove(output);
        QFile::rename(output + ".tmp", output);
    };
    QObject::connect(&edit, &QLineEdit::textChanged, write);
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QTimer::singleShot(200, [&] {
        edit.activateWindow();
        write(edit.text());
    });
    return app.exec();
}
