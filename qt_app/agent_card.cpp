/*
 * Builds one dashboard card from an agent's table row and its catalog offer: a header, a summary,
 * a status line, a selectable manual-install text and a two-column grid of six buttons. Each
 * button only emits an argument-free signal; the window tells the cards apart by tool_id. The
 * offer is applied once in the constructor and again whenever show_offer is called. The restore
 * button starts from a default offer until the window sends the real one through
 * show_restore_offer.
 */
#include "qt_app/agent_card.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

#include "platform/system_info.h"
#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

AgentCard::AgentCard(const client::AgentEntry& agent, const desktop_client::CardOffer& offer,
                     bool primary_install, QWidget* parent)
    : QFrame(parent), tool_id_(agent.tool_id) {
    setFrameShape(QFrame::StyledPanel);
    setObjectName(QStringLiteral("toolCard"));
    setMinimumHeight(132);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(9, 9, 9, 9);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout;
    icon_ = new QLabel;
    icon_->setObjectName(QStringLiteral("agentIcon"));
    icon_->setFixedSize(44, 44);
    header->addWidget(icon_);
    auto* titles = new QVBoxLayout;
    auto* name = new QLabel(qs(agent.display_name));
    name->setObjectName(QStringLiteral("panelTitle"));
    titles->addWidget(name);
    auto* kind = new QLabel(qs(agent.kind_label));
    kind->setObjectName(QStringLiteral("muted"));
    titles->addWidget(kind);
    header->addLayout(titles, 1);
    layout->addLayout(header);

    auto* summary = new QLabel(qs(agent.summary));
    summary->setObjectName(QStringLiteral("muted"));
    summary->setWordWrap(true);
    layout->addWidget(summary);

    // Catalog reasons are whole sentences: the label wraps them and never asks for more width than the
    // card has, so the buttons below stay inside the list; the tool tip holds the whole text.
    status_ = new QLabel(qs(offer.status));
    status_->setObjectName(QStringLiteral("value"));
    status_->setWordWrap(true);
    // An Ignored horizontal policy lets the label shrink below its text's width, and
    // height-for-width lets the layout give it as many lines as the wrapped text needs.
    QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    status_->setSizePolicy(wrapping);
    if (!offer.status_tooltip.empty()) {
        status_->setToolTip(qs(offer.status_tooltip));
    }
    layout->addWidget(status_);

    // How to install by hand: selectable, so the command can be copied into a terminal.
    manual_install_ = new QLabel;
    manual_install_->setObjectName(QStringLiteral("manualInstall"));
    manual_install_->setWordWrap(true);
    // The same policy value as the status line, so long commands wrap instead of widening the
    // card.
    manual_install_->setSizePolicy(wrapping);
    // Plain text, so a command containing "<" or "&" is shown as typed rather than read as markup.
    manual_install_->setTextFormat(Qt::PlainText);
    manual_install_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Keyboard selection works only if the label can take focus, so it becomes a tab stop.
    manual_install_->setFocusPolicy(Qt::StrongFocus);
    manual_install_->setAccessibleName(QStringLiteral("手动安装 ") + qs(agent.display_name));
    layout->addWidget(manual_install_);

    auto* actions = new QGridLayout;
    actions->setHorizontalSpacing(6);
    actions->setVerticalSpacing(6);
    // Every button names its agent, for screen readers and for anyone tabbing through five cards.
    const QString agent_name = qs(agent.display_name);
    // The accessible name is built from the text at the moment of the call, so the install button
    // keeps "安装" in its name even after the offer relabels it.
    const auto named = [&agent_name](QPushButton* button) {
        button->setAccessibleName(button->text() + QStringLiteral(" ") + agent_name);
        return button;
    };
    install_ = named(_small_button(
        QStringLiteral("安装"), QString(), [this] { emit install_requested(); }, primary_install));
    // Without an install decision in the offer, the button keeps the label it was built with.
    if (offer.install) {
        install_->setText(qs(offer.install->label));
        install_->setEnabled(offer.install->enabled);
        install_->setToolTip(qs(offer.install->tooltip));
    }
    actions->addWidget(install_, 0, 0);
    actions->addWidget(named(_small_button(QStringLiteral("检查"), QStringLiteral("检查是否已安装"),
                                           [this] { emit check_requested(); })),
                       0, 1);
    actions->addWidget(named(_small_button(QStringLiteral("配置"), QStringLiteral("写入该智能体的网关配置"),
                                           [this] { emit configure_requested(); })),
                       1, 0);
    actions->addWidget(
        named(_small_button(QStringLiteral("打开"), QStringLiteral("在项目文件夹中打开该智能体"),
                            [this] { emit open_requested(); })),
        1, 1);
    // Under 配置, whose work it undoes; offered once the card's agent is configured.
    restore_ = named(_small_button(QStringLiteral("还原"), QString(), [this] { emit restore_requested(); }));
    actions->addWidget(restore_, 2, 0);
    // Starts from the offer computed with false as its second argument; the window replaces it
    // later through show_restore_offer.
    show_restore_offer(desktop_client::restore_offer(agent, false, platform::system_facts()));
    test_ = named(_small_button(QStringLiteral("测试"), QString(), [this] { emit test_requested(); }));
    actions->addWidget(test_, 2, 1);
    layout->addLayout(actions);
    // Called last, because it needs test_ and manual_install_ to exist already.
    _show_test_and_manual_install(offer);
}

void AgentCard::_show_test_and_manual_install(const desktop_client::CardOffer& offer) {
    test_->setEnabled(offer.test.enabled);
    // An empty tooltip in the offer falls back to the default description of what the test does.
    test_->setToolTip(offer.test.tooltip.empty() ? QStringLiteral("按该智能体自己的配置向网关发一个最小请求")
                                                 : qs(offer.test.tooltip));
    manual_install_->setText(qs(offer.manual_install));
    // Hidden when there is no manual text, so an empty label takes no room on the card.
    manual_install_->setVisible(!offer.manual_install.empty());
}

void AgentCard::show_status(const QString& text) {
    status_->setText(text);
    // The tooltip repeats the text in full, because a long status wraps.
    status_->setToolTip(text);
}

void AgentCard::show_offer(const desktop_client::CardOffer& offer) {
    status_->setText(qs(offer.status));
    // Unlike the constructor, this sets the tooltip even when it is empty, which clears an older
    // one.
    status_->setToolTip(qs(offer.status_tooltip));
    // An offer without an install decision leaves the button as it was, for example "更新" after
    // show_installed.
    if (offer.install) {
        install_->setText(qs(offer.install->label));
        install_->setEnabled(offer.install->enabled);
        install_->setToolTip(qs(offer.install->tooltip));
    }
    _show_test_and_manual_install(offer);
}

void AgentCard::set_install_enabled(bool enabled) {
    install_->setEnabled(enabled);
}

void AgentCard::show_restore_offer(const desktop_client::RestoreOffer& offer) {
    restore_->setEnabled(offer.enabled);
    restore_->setToolTip(qs(offer.tooltip));
}

void AgentCard::show_installed() {
    show_status(QStringLiteral("已安装并配置"));
    // Only the label changes; whether the button is enabled stays as it was.
    install_->setText(QStringLiteral("更新"));
}

}  // namespace falvorn::qt_app
