/*
 * Small builders that each return a new widget carrying the object name the style sheet selects
 * on. None gets a parent except _panel when it is given one, so the layout that adds a widget
 * takes it over. _right_card and _small_button start from _panel and _button and then rename the
 * result. load_icon renders an SVG into a label at the screen's pixel ratio, and qs turns UTF-8
 * views into QStrings.
 */
#include "qt_app/widget_factory.h"

#include <utility>

#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

namespace falvorn::qt_app {

QFrame* _panel(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setObjectName(QStringLiteral("panel"));
    return frame;
}

QLabel* _step_chip(const QString& number, const QString& text, bool active) {
    auto* chip = new QLabel(number + QStringLiteral("  ") + text);
    chip->setObjectName(active ? QStringLiteral("stepActive") : QStringLiteral("stepChip"));
    chip->setAlignment(Qt::AlignCenter);
    chip->setMinimumHeight(46);
    return chip;
}

QFrame* _right_card(const QString& title, QWidget* content) {
    auto* card = _panel();
    // This replaces the panel name so that the rightCard rule styles the card. The card owns its
    // layout and, once added, the content and the title label.
    card->setObjectName(QStringLiteral("rightCard"));
    auto* layout = new QVBoxLayout(card);
    layout->setSpacing(10);
    auto* title_label = new QLabel(title);
    title_label->setObjectName(QStringLiteral("rightTitle"));
    layout->addWidget(title_label);
    layout->addWidget(content);
    return card;
}

QLineEdit* _input(const QString& value) {
    return new QLineEdit(value);
}

QPushButton* _button(const QString& text, std::function<void()> callback, bool primary) {
    auto* button = new QPushButton(text);
    // Enter presses a focused button as Space does, also outside dialogs.
    button->setAutoDefault(true);
    if (primary) {
        button->setObjectName(QStringLiteral("primary"));
    }
    // The connection's context object is the button itself, so the connection ends when the button
    // is destroyed. The callback is moved into the lambda, so the button's connection holds the
    // copy that runs.
    QObject::connect(button, &QPushButton::clicked, button, [callback = std::move(callback)] { callback(); });
    return button;
}

QPushButton* _small_button(const QString& text, const QString& tooltip, std::function<void()> callback,
                           bool primary) {
    auto* button = _button(text, std::move(callback), primary);
    // A primary small button keeps the name primary and its green style. An object has only one
    // name, so setting smallButton here would replace it.
    if (!primary) {
        button->setObjectName(QStringLiteral("smallButton"));
    }
    button->setToolTip(tooltip);
    button->setMinimumWidth(78);
    return button;
}

QLabel* _value_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("value"));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

void load_icon(QLabel* label, const std::filesystem::path& file, int side) {
    // Drawn straight from the vector image at the label's size: sharper than scaling a bitmap, and it
    // spares start-up the probing of every image-format plugin.
    const QString path = QString::fromStdString(file.string());
    if (!QFileInfo(path).isFile()) {
        return;
    }
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || renderer.defaultSize().isEmpty()) {
        return;
    }
    const qreal ratio = label->devicePixelRatioF();
    // For example, a 24x16 default size with side 48 scales to 48x32. On a ratio-2 screen the
    // pixmap is then 96x64, and it shows at 48x32 logical pixels once its ratio is set below.
    const QSize size = renderer.defaultSize().scaled(side, side, Qt::KeepAspectRatio);
    QPixmap image(size * ratio);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        renderer.render(&painter);
    }
    image.setDevicePixelRatio(ratio);
    label->setPixmap(image);
    label->setAlignment(Qt::AlignCenter);
}

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace falvorn::qt_app
