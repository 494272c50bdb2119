#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace falvorn::qt_app {

// The window's widget factory: every page makes its frames, buttons and value labels with these, so the
// style sheet finds the same object names everywhere.

/// A styled-panel frame named `panel`; every caller then gives it an object name of its own.
QFrame* _panel(QWidget* parent = nullptr);
/// "{number}  {text}", named `stepActive` when active, else `stepChip`; centred; minimum height 46.
QLabel* _step_chip(const QString& number, const QString& text, bool active);
/// A `rightCard` panel: its title (`rightTitle`) above `content`.
QFrame* _right_card(const QString& title, QWidget* content);
QLineEdit* _input(const QString& value);
/// A push button (named `primary` when primary) whose click runs `callback`.
QPushButton* _button(const QString& text, std::function<void()> callback, bool primary = false);
/// A card button: `smallButton` unless primary, with its tooltip and a minimum width of 78.
QPushButton* _small_button(const QString& text, const QString& tooltip, std::function<void()> callback,
                           bool primary = false);
/// A right-aligned label named `value`.
QLabel* _value_label(const QString& text);

/// Shows the SVG image `file` in `label`, scaled into `side` x `side`; leaves the label empty when the
/// file does not load.
void load_icon(QLabel* label, const std::filesystem::path& file, int side);

/// UTF-8 text as a QString.
QString qs(std::string_view text);

}  // namespace falvorn::qt_app
