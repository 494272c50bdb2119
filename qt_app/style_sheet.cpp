// The window's dark theme with yellow and green accents.
#include "qt_app/client_window.h"

namespace falvorn::qt_app {

// Qt style sheet text keyed on object names. The widget factories set names such as panel,
// rightCard, primary, smallButton, stepChip and stepActive, and each selector here paints only
// widgets that carry that name. The adjacent raw literals join at compile time into one string, so
// the comments between them cost nothing at run time. The more specific :focus and :disabled rules
// further down override the base QPushButton, QLineEdit and QCheckBox borders and colours.
const std::string_view STYLE_SHEET =
    R"css(QWidget#root, QWidget#activationGate, QWidget#dashboard, QStackedWidget#mainStack {
    background: #070d1a;
    color: #f8fafc;
}

QLabel#brand {
    color: #ffd11a;
    font-size: 20px;
    font-weight: 900;
    padding-left: 30px;
}

QLabel#gateTitle {
    color: #ffffff;
    font-size: 28px;
    font-weight: 900;
}

QLabel#errorText {
    color: #fb7185;
    font-size: 13px;
    font-weight: 800;
}

QLabel#muted {
    color: #9fb0c8;
    font-size: 12px;
}

QFrame#panel, QFrame#activationPanel, QFrame#sidePanel, QFrame#centerPanel, QFrame#rightCard, QFrame#toolCard, QFrame#bottomBar, QFrame#controlPanel {
    background: #0f1728;
    border: 1px solid #293850;
    border-radius: 8px;
}

QLabel#sectionTitle, QLabel#assistantTitle {
    font-size: 22px;
    font-weight: 900;
    color: #ffffff;
}

QLabel#panelTitle {
    font-size: 13px;
    font-weight: 900;
    color: #ffffff;
}

QLabel#label {
    color: #9fb0c8;
    font-size: 12px;
}

QLabel#value {
    color: #f8fafc;
    font-size: 12px;
    font-weight: 800;
}

QLabel#balanceValue {
    color: #22c55e;
    font-size: 24px;
    font-weight: 900;
}

QLabel#requestValue {
    color: #ffd11a;
    font-size: 13px;
    font-weight: 900;
}

QLabel#assistantSub {
    color: #ffffff;
    font-size: 13px;
    font-weight: 800;
}

QLabel#pill {
    color: #ffd11a;
    background: #3a3710;
    border: 1px solid #9d8b13;
    border-radius: 15px;
    padding: 6px 18px;
    font-weight: 900;
}

QLabel#rightTitle {
    color: #ffffff;
    font-size: 20px;
    font-weight: 900;
}

QLabel#rightValue {
    color: #dce7f8;
    font-size: 13px;
    font-weight: 700;
}

QLabel#modelValue {
    color: #ffd11a;
    font-size: 24px;
    font-weight: 900;
}

QLabel#bottomStatus {
    color: #ffffff;
    font-size: 16px;
    font-weight: 900;
}

QLabel#downloadIcon {
    color: #ffffff;
    background: #3b82f6;
    border-radius: 19px;
    font-size: 24px;
    font-weight: 900;
}

QLineEdit, QComboBox {
    min-height: 34px;
    border: 1px solid #31435f;
    border-radius: 6px;
    padding: 0 9px;
    background: #111c30;
    color: #f8fafc;
}

QPushButton {
    min-height: 30px;
    border: 1px solid #2f4770;
    border-radius: 6px;
    padding: 0 10px;
    background: #122443;
    color: #e5efff;
    font-weight: 800;
}

QPushButton#primary {
    border-color: #22c55e;
    background: #22c55e;
    color: #ffffff;
}

QPushButton#smallButton {
    min-height: 26px;
    padding: 0 4px;
    font-size: 12px;
}

QTextEdit#chat {
    border: 1px solid #2f4770;
    border-radius: 8px;
    background: #0b1324;
    color: #ffffff;
    padding: 12px;
    font-size: 14px;
}

QTextEdit#preflight {
    border: 1px solid #2f4770;
    border-radius: 6px;
    background: #0b1324;
    color: #ffffff;
    padding: 8px;
    font-size: 12px;
}

QScrollArea#toolScroll, QWidget#toolBox {
    background: transparent;
    border: 0;
}

QLabel#agentIcon, QLabel#assistantIcon {
    border: 1px solid #36d399;
    border-radius: 8px;
    background: #061522;
}

QLabel#stepChip {
    color: #ffffff;
    background: #0e1729;
    border: 1px solid #2e3d58;
    border-radius: 8px;
    padding: 8px 14px;
    font-weight: 900;
}

QLabel#stepActive {
    color: #07111f;
    background: #ffc107;
    border: 1px solid #ffcf40;
    border-radius: 8px;
    padding: 8px 14px;
    font-weight: 900;
}

QProgressBar#progress {
    height: 18px;
    border: 0;
    color: #ffffff;
    background: transparent;
    font-weight: 900;
    text-align: center;
}

QProgressBar#progress::chunk {
    background: #22c55e;
    border-radius: 5px;
}

QPushButton:disabled {
    border-color: #1c2a40;
    background: #0b1322;
    color: #5d6c84;
}

QPushButton#primary:disabled {
    border-color: #1f6f43;
    background: #14532d;
    color: #a7c4b3;
}

QComboBox QAbstractItemView {
    border: 1px solid #31435f;
    background: #111c30;
    color: #f8fafc;
    selection-background-color: #1d4ed8;
    selection-color: #ffffff;
    outline: 0;
}

QDialog#preflightDialog {
    background: #070d1a;
}

QScrollArea#pageScroll {
    background: transparent;
    border: 0;
}

)css"
    // Only on a screen too small for the page: a dark bar that does not glare beside the panels.
    R"css(
QScrollBar#pageScrollBar {
    background: #0b1324;
    border: 0;
    width: 12px;
    height: 12px;
}

QScrollBar#pageScrollBar::handle {
    background: #31435f;
    border-radius: 5px;
    min-width: 30px;
    min-height: 30px;
}

QScrollBar#pageScrollBar::add-line, QScrollBar#pageScrollBar::sub-line {
    width: 0;
    height: 0;
}

QCheckBox {
    color: #dce7f8;
    font-size: 13px;
    border: 2px solid transparent;
    border-radius: 6px;
    padding: 2px 4px;
}

QCheckBox:disabled {
    color: #5d6c84;
}

)css"
    // The keyboard's place: a yellow ring, two pixels wide, on every control that takes focus. The
    // padding gives back the extra pixel so that nothing moves when the ring appears.
    R"css(
QLineEdit:focus, QComboBox:focus {
    border: 2px solid #ffd11a;
    padding: 0 8px;
}

QPushButton:focus, QPushButton#primary:focus {
    border: 2px solid #ffd11a;
    padding: 0 9px;
}

QPushButton#smallButton:focus {
    padding: 0 3px;
}

QCheckBox:focus {
    border-color: #ffd11a;
}

QTextEdit#chat:focus, QTextEdit#preflight:focus {
    border: 2px solid #ffd11a;
}
)css"
    // A card's hand-install text is copied into a terminal: as legible as the card's own lines, with a
    // transparent border that the focus ring fills without moving anything.
    R"css(
QLabel#manualInstall {
    color: #dce7f8;
    font-size: 12px;
    border: 2px solid transparent;
    border-radius: 4px;
}

QLabel#manualInstall:focus {
    border-color: #ffd11a;
}
)css";

}  // namespace falvorn::qt_app
