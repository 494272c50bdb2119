// The baseline: an empty QMainWindow of the same size, shown; quits as soon as the event loop is idle.
// With --one-line it shows one line of Chinese and Latin text, which is what setting up the fonts
// (fontconfig, the CJK fallback font, shaping) costs any window that shows text at all. With
// --gate-fonts it shows that line once in each size and weight the client's first page shows, which
// is what those fonts cost before any widget of the client's own.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

int main(int argc, char** argv) {
    const char* last = argc > 1 ? argv[argc - 1] : "";
    const bool one_line = std::strcmp(last, "--one-line") == 0;
    const bool gate_fonts = std::strcmp(last, "--gate-fonts") == 0;
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(1320, 820);
    const QString line = QStringLiteral("激活 Falvorn 客户端");
    if (one_line) {
        window.setCentralWidget(new QLabel(line));
    } else if (gate_fonts) {
        // Pixel size and weight of the gate's texts: brand, title, intro and captions, field labels
        // and buttons, fields and the check box, the (empty) error line.
        const int fonts[][2] = {{20, 900}, {28, 900}, {12, 400}, {12, 800}, {13, 400}, {13, 800}};
        auto* page = new QWidget;
        auto* layout = new QVBoxLayout(page);
        QString sheet;
        int index = 0;
        for (const auto& [size, weight] : fonts) {
            auto* label = new QLabel(line);
            label->setObjectName(QStringLiteral("line%1").arg(index));
            sheet += QStringLiteral("QLabel#line%1 { font-size: %2px; font-weight: %3; }\n")
                         .arg(index)
                         .arg(size)
                         .arg(weight);
            layout->addWidget(label);
            ++index;
        }
        window.setStyleSheet(sheet);
        window.setCentralWidget(page);
    }
    window.show();
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return QApplication::exec();
}
