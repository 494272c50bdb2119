/*
 * Builds the activation form as one panel kept in the middle by a stretch on each side. The panel
 * holds the three captioned fields, the proxy row, the remember box, the error text and two
 * buttons. The page keeps no state apart from its widgets: every getter reads a widget directly,
 * and busy() is simply whether the sign-in button is disabled. It reports user actions only
 * through signals: activate_requested comes from the button or from Enter, and proxy_changed comes
 * from a new mode or an edited address. set_proxy loads a saved choice without emitting
 * proxy_changed.
 */
#include "qt_app/gate_page.h"

#include <algorithm>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

GatePage::GatePage(const QString& server_url, const QString& device_id, bool can_remember, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("activationGate"));
    // A QWidget subclass draws its style-sheet background only when asked to.
    setAttribute(Qt::WA_StyledBackground, true);

    server_input_ = _input(server_url);
    code_input_ = _input(QString());
    // Names that no style rule matches: they only let tools find the fields.
    server_input_->setObjectName(QStringLiteral("activationServer"));
    code_input_->setObjectName(QStringLiteral("activationCode"));
    code_input_->setPlaceholderText(QStringLiteral("请输入激活码"));
    // Enter starts a sign-in only while the button is enabled. Once show_busy(true) has disabled
    // it, pressing Enter again cannot start a second sign-in.
    connect(code_input_, &QLineEdit::returnPressed, this, [this] {
        if (activation_button_->isEnabled()) {
            emit activate_requested();
        }
    });
    fingerprint_input_ = _input(device_id);
    fingerprint_input_->setObjectName(QStringLiteral("activationDevice"));
    fingerprint_input_->setAccessibleName(QStringLiteral("设备标识"));

    auto* gate_layout = new QHBoxLayout(this);
    gate_layout->addStretch(1);

    auto* panel = _panel();
    panel->setObjectName(QStringLiteral("activationPanel"));
    panel->setMinimumWidth(520);
    panel->setMaximumWidth(620);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(34, 30, 34, 30);
    layout->setSpacing(12);

    auto* title = new QLabel(QStringLiteral("激活 AI 安装助手"));
    title->setObjectName(QStringLiteral("gateTitle"));
    layout->addWidget(title);
    auto* intro =
        new QLabel(QStringLiteral("输入激活码后进入工具工作台。工具不会一次性安装，由你按需点击安装。"));
    intro->setObjectName(QStringLiteral("muted"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    const std::pair<QString, QLineEdit*> fields[] = {
        {QStringLiteral("服务地址"), server_input_},
        {QStringLiteral("激活码"), code_input_},
        {QStringLiteral("设备标识"), fingerprint_input_},
    };
    // Each caption sits right above its own field, apart from the next caption; as the field's buddy
    // it also names the field for assistive technology.
    for (const auto& [caption, field] : fields) {
        auto* label = new QLabel(caption);
        label->setObjectName(QStringLiteral("label"));
        label->setBuddy(field);
        auto* pair = new QVBoxLayout;
        pair->setSpacing(4);
        pair->addWidget(label);
        pair->addWidget(field);
        layout->addLayout(pair);
    }

    // The network: the mode first, the manual address beside it, usable only in 手动.
    proxy_mode_ = new QComboBox;
    proxy_mode_->setObjectName(QStringLiteral("proxyMode"));
    // Each item stores its ProxyMode as integer data, and proxy_mode() casts it back. The
    // on-screen order of the items therefore does not depend on the enum's values.
    proxy_mode_->addItem(QStringLiteral("系统代理"), static_cast<int>(platform::ProxyMode::system));
    proxy_mode_->addItem(QStringLiteral("不使用代理"), static_cast<int>(platform::ProxyMode::none));
    proxy_mode_->addItem(QStringLiteral("手动"), static_cast<int>(platform::ProxyMode::manual));
    proxy_mode_->setToolTip(
        QStringLiteral("系统代理：跟随系统的代理设置（每次请求时读取），其次是 https_proxy 等环境变量"));
    proxy_address_ = _input(QString());
    proxy_address_->setObjectName(QStringLiteral("proxyAddress"));
    proxy_address_->setAccessibleName(QStringLiteral("代理地址"));
    proxy_address_->setPlaceholderText(QStringLiteral("http://用户名@代理主机:端口"));
    proxy_address_->setToolTip(QStringLiteral("地址中的密码保存在系统密钥库中，不写入设置文件"));
    // Starts disabled to match the first item, 系统代理, being current.
    proxy_address_->setEnabled(false);
    // Fires on every mode change, including changes to modes that ignore the address. The address
    // field is enabled only for 手动.
    connect(proxy_mode_, &QComboBox::currentIndexChanged, this, [this] {
        proxy_address_->setEnabled(proxy_mode() == platform::ProxyMode::manual);
        emit proxy_changed();
    });
    // editingFinished also fires on Enter or focus loss without any typing. The modified flag
    // limits proxy_changed to real edits, and clearing it stops a later focus loss from reporting
    // the same edit twice.
    connect(proxy_address_, &QLineEdit::editingFinished, this, [this] {
        if (proxy_address_->isModified()) {
            proxy_address_->setModified(false);
            emit proxy_changed();
        }
    });
    auto* proxy_label = new QLabel(QStringLiteral("网络代理"));
    proxy_label->setObjectName(QStringLiteral("label"));
    proxy_label->setBuddy(proxy_mode_);
    auto* proxy_row = new QHBoxLayout;
    proxy_row->setSpacing(8);
    proxy_row->addWidget(proxy_mode_);
    proxy_row->addWidget(proxy_address_, 1);
    auto* proxy_pair = new QVBoxLayout;
    proxy_pair->setSpacing(4);
    proxy_pair->addWidget(proxy_label);
    proxy_pair->addLayout(proxy_row);
    layout->addLayout(proxy_pair);

    activation_error_label_ = new QLabel;
    activation_error_label_->setObjectName(QStringLiteral("errorText"));
    activation_error_label_->setWordWrap(true);
    remember_code_ = new QCheckBox(QStringLiteral("记住激活码"));
    remember_code_->setObjectName(QStringLiteral("rememberCode"));
    // Unchecked by default; set_remember_code restores a saved choice.
    remember_code_->setChecked(false);
    remember_code_->setToolTip(
        QStringLiteral("激活码保存在系统密钥库中，下次启动时自动激活；按“重新激活”即忘记"));
    // When the window may not remember codes, the box is disabled and its tooltip is replaced;
    // set_remember_available can enable it again later.
    if (!can_remember) {
        remember_code_->setEnabled(false);
        remember_code_->setToolTip(QStringLiteral("此窗口不保存登录信息"));
    }
    layout->addWidget(remember_code_);
    layout->addWidget(activation_error_label_);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(_button(QStringLiteral("查看说明"), [this] { emit manual_requested(); }));
    activation_button_ = _button(
        QStringLiteral("激活并进入"), [this] { emit activate_requested(); }, true);
    buttons->addWidget(activation_button_, 1);
    layout->addLayout(buttons);

    // At its natural height and centred: a stretched panel spreads its rows apart.
    gate_layout->addWidget(panel, 0, Qt::AlignVCenter);
    gate_layout->addStretch(1);
}

QString GatePage::server_url() const {
    // Only the address is trimmed; code() and device_id() return the text exactly as typed.
    return server_input_->text().trimmed();
}

QString GatePage::code() const {
    return code_input_->text();
}

QString GatePage::device_id() const {
    return fingerprint_input_->text();
}

void GatePage::set_server_url(const QString& url) {
    server_input_->setText(url);
}

void GatePage::set_code(const QString& code) {
    code_input_->setText(code);
}

void GatePage::set_device_id(const QString& device_id) {
    fingerprint_input_->setText(device_id);
}

QString GatePage::error() const {
    return activation_error_label_->text();
}

void GatePage::show_error(const QString& message) {
    activation_error_label_->setText(message);
}

void GatePage::show_busy(bool busy) {
    activation_button_->setEnabled(!busy);
    activation_button_->setText(busy ? QStringLiteral("激活中…") : QStringLiteral("激活并进入"));
    if (busy) {
        activation_button_->setCursor(Qt::BusyCursor);
    } else {
        activation_button_->unsetCursor();
    }
}

// Derived from the button's enabled state, so it stays true from show_busy(true) until
// show_busy(false).
bool GatePage::busy() const {
    return !activation_button_->isEnabled();
}

void GatePage::focus_code(bool select) {
    code_input_->setFocus(Qt::OtherFocusReason);
    if (select) {
        // With the whole text selected, the next keystroke replaces the old code instead of
        // appending to it.
        code_input_->selectAll();
    }
}

bool GatePage::remember_code() const {
    return remember_code_->isChecked();
}

void GatePage::set_remember_code(bool remember) {
    remember_code_->setChecked(remember);
}

void GatePage::set_remember_available(bool available, const QString& problem) {
    remember_code_->setEnabled(available);
    // An empty problem keeps whichever tooltip is current, including the one set when the window
    // could not remember.
    if (!problem.isEmpty()) {
        remember_code_->setToolTip(problem);
    }
}

platform::ProxyMode GatePage::proxy_mode() const {
    return static_cast<platform::ProxyMode>(proxy_mode_->currentData().toInt());
}

QString GatePage::proxy_address() const {
    return proxy_address_->text().trimmed();
}

void GatePage::set_proxy(platform::ProxyMode mode, const QString& address) {
    // While the blocker lives, the combo box emits nothing, so loading a saved choice does not
    // emit proxy_changed. setText on the address field does not emit editingFinished either.
    const QSignalBlocker quiet_mode(proxy_mode_);
    // findData returns -1 for a mode with no item; clamping to 0 selects the first item, 系统代理.
    proxy_mode_->setCurrentIndex(std::max(0, proxy_mode_->findData(static_cast<int>(mode))));
    proxy_address_->setText(address);
    // Cleared so that the next focus loss does not report the loaded address as an edit.
    proxy_address_->setModified(false);
    proxy_address_->setEnabled(mode == platform::ProxyMode::manual);
}

}  // namespace falvorn::qt_app
