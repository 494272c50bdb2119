#pragma once

#include <string>

#include <QFrame>
#include <QString>

#include "client/agent_table.h"
#include "desktop_client/card_offer.h"

class QLabel;
class QPushButton;

namespace falvorn::qt_app {

/// One agent's card on the dashboard, built from its row of the agent table: icon, name, kind, summary,
/// the status line and the install, check, configure, open, restore and test buttons. What it offers comes
/// from the library's card offer.
class AgentCard : public QFrame {
    Q_OBJECT

public:
    AgentCard(const client::AgentEntry& agent, const desktop_client::CardOffer& offer, bool primary_install,
              QWidget* parent = nullptr);

    const std::string& tool_id() const { return tool_id_; }
    /// The label the agent's icon is drawn into once the dashboard joins the window.
    QLabel* icon_label() const { return icon_; }

    /// The status line; its tooltip holds the whole text, since long reasons wrap.
    void show_status(const QString& text);
    /// The status line and, when the offer decides it, the install button.
    void show_offer(const desktop_client::CardOffer& offer);
    /// The install button is disabled while the card's own installation runs.
    void set_install_enabled(bool enabled);
    /// After a successful installation: "已安装并配置", and the button offers an update.
    void show_installed();
    /// Whether "还原" can be pressed, and its tool tip.
    void show_restore_offer(const desktop_client::RestoreOffer& offer);

signals:
    void install_requested();
    void check_requested();
    void configure_requested();
    void open_requested();
    void test_requested();
    void restore_requested();

private:
    std::string tool_id_;
    QLabel* icon_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* install_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* restore_ = nullptr;
    QLabel* manual_install_ = nullptr;

    void _show_test_and_manual_install(const desktop_client::CardOffer& offer);
};

}  // namespace falvorn::qt_app
