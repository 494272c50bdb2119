// The baseline: an empty QMainWindow of the same size, shown; quits as soon as the event loop is idle.
// With --one-line it shows one line of Chinese and Latin text, which is what setting up the fonts
// (fontconfig, the CJK fallback font, shaping) costs any window that shows text at all.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <cstring>

int main(int argc, char** argv) {
    const bool one_line = argc > 1 && std::strcmp(argv[argc - 1], "--one-line") == 0;
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1320, 820);
    if (one_line) {
        window.setCentralWidget(new QLabel(QStringLiteral("激活 Falvorn 客户端")));
    }
    window.show();
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return QApplication::exec();
}
