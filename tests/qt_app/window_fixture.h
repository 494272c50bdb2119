#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QTest>

#include "tests/qt_app/window_test_support.h"
#include "tests/support/demo_gateway_process.h"
#include "tests/support/temp_home.h"

namespace falvorn::test {

/// The code the demo gateway accepts.
inline const QString DEMO_CODE = QStringLiteral("FALVORN-DEMO-2026");

/// What one window test runs in: a private home, the search path, the scoped stand-ins the test asks
/// for, an optional demo gateway and the window. `finish` takes them down in the safe order: it waits
/// for the window's tasks, then closes the window, the gateway, the stand-ins (newest first), the search
/// path and the home.
class WindowFixture {
public:
    /// A fresh home. The search path becomes the home itself (nothing found on it) unless
    /// `private_path` is false, when it stays as it is.
    void start(bool private_path = true) {
        home_ = std::make_unique<TempHome>();
        if (private_path) {
            path_ = std::make_unique<ScopedEnv>("PATH", home_->str());
        }
    }

    /// The search path becomes `<home>/bin`, holding copies of the named fake programs.
    void put_on_path(std::initializer_list<const char*> names) {
        const std::filesystem::path bin = home_->path() / "bin";
        std::filesystem::create_directories(bin);
        for (const char* name : names) {
            std::filesystem::copy_file(std::filesystem::path(FALVORN_FAKES_DIR) / name, bin / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        path_.reset();  // restore first, so the new scope saves the original value
        path_ = std::make_unique<ScopedEnv>("PATH", bin.string());
    }

    /// A scoped stand-in (system facts, fake tools, a download host...) kept until `finish`.
    template <typename Scope, typename... Args>
    Scope& keep(Args&&... args) {
        auto scope = std::make_shared<Scope>(std::forward<Args>(args)...);
        Scope& kept = *scope;
        scopes_.push_back(std::move(scope));
        return kept;
    }

    DemoGatewayProcess& start_gateway(const DemoGatewayOptions& options = default_demo_gateway_options()) {
        gateway_ = std::make_unique<DemoGatewayProcess>(options);
        return *gateway_;
    }

    /// A new window; with a gateway running and no address given, pointed at that gateway.
    qt_app::ClientWindow& open_window(qt_app::WindowSettings settings = {}) {
        if (gateway_ && !settings.server_url) {
            settings.server_url = QString::fromStdString(gateway_->url());
        }
        window_ = std::make_unique<qt_app::ClientWindow>(std::move(settings));
        return *window_;
    }

    /// Types the code into the gate as a person would, presses the activate button and waits until
    /// everything the activation started has ended and been shown.
    void sign_in(const QString& code = DEMO_CODE) {
        QLineEdit* const field = Widgets::gate(*window_).code_input;
        field->setText(QString());
        QTest::keyClicks(field, code);
        QTest::mouseClick(Widgets::gate(*window_).activation_button, Qt::LeftButton);
        FALVORN_WAIT_FOR_TASKS(*window_);
    }

    /// Closes and destroys the window at once, as a user's close does: running tasks are not waited for.
    void close_window() {
        window_->close();
        window_.reset();
    }

    void finish() {
        if (window_) {
            FALVORN_WAIT_FOR_TASKS(*window_);
        }
        QTRY_VERIFY_WITH_TIMEOUT(qt_app::ClientWindow::running_task_count() == 0, TASK_TIMEOUT_MS);
        window_.reset();
        gateway_.reset();
        while (!scopes_.empty()) {
            scopes_.pop_back();
        }
        path_.reset();
        home_.reset();
    }

    bool has_window() const { return window_ != nullptr; }
    qt_app::ClientWindow& window() { return *window_; }
    TempHome& home() { return *home_; }
    DemoGatewayProcess& gateway() { return *gateway_; }

private:
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<ScopedEnv> path_;
    std::vector<std::shared_ptr<void>> scopes_;
    std::unique_ptr<DemoGatewayProcess> gateway_;
    std::unique_ptr<qt_app::ClientWindow> window_;
};

}  // namespace falvorn::test
