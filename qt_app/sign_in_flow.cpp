// The sign-in the window remembers between starts, signing in again when the gateway refuses the
// token, and the window's fit on small screens.
#include "qt_app/client_window.h"

#include <algorithm>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

#include "platform/http.h"
#include "qt_app/dashboard_page.h"
#include "qt_app/gate_page.h"
#include "qt_app/network_proxy.h"
#include "qt_app/sign_in_memory.h"

namespace falvorn::qt_app {

void ClientWindow::_start_remembered_sign_in() {
    if (!settings_.remember_sign_in) {
        return;
    }
    memory_ = new SignInMemory(this);
    const QString device = memory_->device_id();
    if (!device.isEmpty()) {
        gate_->set_device_id(device);
    }
    // The address given on the command line wins over the remembered one.
    if (!server_url_given_) {
        const QString server = memory_->server_url();
        if (!server.isEmpty()) {
            gate_->set_server_url(server);
        }
    }
    // The network choice first: its password is asked of the store before the code, so a remembered
    // sign-in through an authenticating proxy finds it.
    const platform::ProxyMode proxy_mode = memory_->proxy_mode();
    const QString proxy_address = memory_->proxy_address();
    gate_->set_proxy(proxy_mode, proxy_address);
    proxy_setting_->store(platform::ProxySetting{proxy_mode, proxy_address.toStdString(), {}});
    // A returning user signs in as soon as the store answers. Meanwhile, on a spare thread, the HTTP
    // library opens and the connection to the gateway is made (nothing is sent before the sign-in).
    if (!memory_->server_url().isEmpty()) {
        _run_quietly([session = http_session_, url = gate_->server_url().toStdString(),
                      options = settings_.http_options] {
            platform::http_warm_up();
            session->preconnect(url, options);
        });
    }
    if (proxy_mode == platform::ProxyMode::manual && proxy_address.contains(QLatin1Char('@'))) {
        memory_->read_proxy_password(
            proxy_address, [this, proxy_address](const SignInMemory::CodeResult& result) {
                const auto current = proxy_setting_->load();
                if (result.code.isEmpty() || !current || current->address != proxy_address.toStdString()) {
                    return;
                }
                platform::ProxySetting with_password = *current;
                with_password.password = result.code.toStdString();
                proxy_setting_->store(std::move(with_password));
            });
    }
    // The box waits for the store's answer: enabled only when a store is there to keep the code.
    gate_->set_remember_available(false);
    // The store trims the address it files the code under.
    const QString remembered_for = gate_->server_url();
    // The dashboard joins the window after this answer (see eventFilter): its styling and layout would
    // otherwise hold up the store's callbacks on this thread, and with them the sign-in.
    code_read_pending_ = true;
    memory_->read_code(remembered_for, [this, remembered_for](const SignInMemory::CodeResult& result) {
        code_read_pending_ = false;
        if (dashboard_queued_) {
            // Queued: the sign-in below starts first, so the dashboard is laid out while it travels.
            QTimer::singleShot(0, this, [this] { dashboard(); });
        }
        if (!result.available) {
            gate_->set_remember_code(false);
            gate_->set_remember_available(false, QStringLiteral("无法记住激活码：") + result.problem);
            return;
        }
        gate_->set_remember_available(true);
        // The address may have been edited while the store answered: the code goes only where it was
        // remembered for.
        if (result.code.isEmpty() || gate_->server_url() != remembered_for || stack_->currentIndex() != 0 ||
            gate_->busy()) {
            return;
        }
        gate_->set_remember_code(true);
        gate_->set_code(result.code);
        activate();
    });
}

void ClientWindow::_apply_proxy() {
    const platform::ProxyMode mode = gate_->proxy_mode();
    auto [address, password] = split_proxy_password(gate_->proxy_address());
    const bool password_typed = !password.isEmpty();
    const auto previous = proxy_setting_->load();
    if (password_typed) {
        // The password leaves the field at once: it is shown nowhere and kept only in the store.
        gate_->set_proxy(mode, address);
    } else if (previous && previous->address == address.toStdString()) {
        password = QString::fromStdString(previous->password);
    }
    proxy_setting_->store(platform::ProxySetting{mode, address.toStdString(), password.toStdString()});
    if (memory_ == nullptr) {
        return;
    }
    memory_->remember_proxy(mode, address);
    if (password_typed || (previous && previous->address != address.toStdString())) {
        memory_->write_proxy_password(address, password, [this](const SignInMemory::CodeResult& result) {
            if (!result.problem.isEmpty()) {
                log(QStringLiteral("代理密码未能保存：") + result.problem);
            }
        });
    }
}

void ClientWindow::_remember_sign_in() {
    if (memory_ == nullptr) {
        return;
    }
    const PendingSignIn signed_in = pending_sign_in_;
    memory_->remember(signed_in.server_url, signed_in.device_id);
    const auto report = [this](const SignInMemory::CodeResult& result) {
        if (!result.problem.isEmpty()) {
            log(QStringLiteral("激活码未能保存：") + result.problem);
        }
    };
    if (gate_->remember_code()) {
        memory_->write_code(signed_in.server_url, signed_in.code, report);
    } else {
        memory_->forget_code(signed_in.server_url, report);
    }
}

void ClientWindow::_forget_refused_code() {
    if (memory_ != nullptr) {
        memory_->forget_code(pending_sign_in_.server_url, [](const SignInMemory::CodeResult&) {});
    }
    gate_->set_remember_code(false);
}

void ClientWindow::sign_in_again() {
    if (memory_ != nullptr) {
        memory_->forget_code(gate_->server_url(), [](const SignInMemory::CodeResult&) {});
    }
    gate_->set_remember_code(false);
    gate_->set_code(QString());
    _return_to_gate(QString());
}

void ClientWindow::confirm_sign_in_again() {
    auto* box = new QMessageBox(
        QMessageBox::Question, QStringLiteral("重新激活"),
        QStringLiteral("重新激活会立即退出当前登录，并忘记记住的激活码，之后需要重新输入激活码。"
                       "确定要重新激活吗？"),
        QMessageBox::NoButton, this);
    box->setObjectName(QStringLiteral("signInAgainConfirm"));
    QPushButton* confirm = box->addButton(QStringLiteral("重新激活"), QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        if (clicked == confirm) {
            sign_in_again();
        }
    });
    box->open();
    cancel->setFocus(Qt::OtherFocusReason);
}

void ClientWindow::_return_to_gate(const QString& message) {
    gate_->show_error(message);
    dashboard_page()->show_problem(message.isEmpty()
                                       ? QStringLiteral("接口状态：等待重新激活\n输入激活码后按“激活并进入”")
                                       : QStringLiteral("接口状态：token 已失效\n请按“重新激活”输入激活码"));
    stack_->setCurrentIndex(0);
    gate_->focus_code(true);
}

void ClientWindow::fit_to_screen() {
    const QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    // The frame the window manager adds is not known before the window is shown; leave room for a
    // title bar and borders.
    constexpr int FRAME_ALLOWANCE_W = 16;
    constexpr int FRAME_ALLOWANCE_H = 48;
    const QRect available = screen->availableGeometry();
    const QSize room(available.width() - FRAME_ALLOWANCE_W, available.height() - FRAME_ALLOWANCE_H);
    setMinimumSize(minimumSize().boundedTo(room));
    const QSize wanted = size().boundedTo(room);
    resize(wanted);
    move(available.x() + std::max(0, (available.width() - wanted.width() - FRAME_ALLOWANCE_W) / 2),
         available.y() + std::max(0, (available.height() - wanted.height() - FRAME_ALLOWANCE_H) / 2));
}

}  // namespace falvorn::qt_app
