/*
 * Builds the dashboard from top to bottom: the step chips, the control bar, a three-column row
 * (agent cards, assistant panel, account and advice column), then the status bar. Widgets the
 * owner must reach later are kept as members, either exposed through accessors or changed by the
 * show_* methods, which only set texts. The cards are made one per row of client::AGENT_TABLE, in
 * table order, and each gets its initial offer from the system facts read at construction. card(),
 * load_icons and focus_first_control all walk that same list, so they see the cards in table
 * order.
 */
#include "qt_app/dashboard_page.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "client/agent_table.h"
#include "desktop_client/card_offer.h"
#include "platform/system_info.h"
#include "qt_app/agent_card.h"
#include "qt_app/assistant_panel.h"
#include "qt_app/control_bar.h"
#include "qt_app/status_bar.h"
#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

DashboardPage::DashboardPage(const QString& server_url, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dashboard"));
    // A QWidget subclass draws its style-sheet background only when asked to.
    setAttribute(Qt::WA_StyledBackground, true);
    // These two labels must exist before _build_right_column runs, because that method places them
    // in the account card; building the column first would add null widgets.
    remaining_label_ = _value_label(QStringLiteral("--"));
    remaining_label_->setObjectName(QStringLiteral("balanceValue"));
    requests_label_ = _value_label(QStringLiteral("--"));
    requests_label_->setObjectName(QStringLiteral("requestValue"));

    auto* dashboard_layout = new QVBoxLayout(this);
    dashboard_layout->setContentsMargins(0, 0, 0, 0);
    dashboard_layout->setSpacing(10);

    auto* steps = new QHBoxLayout;
    steps->setSpacing(10);
    steps->addWidget(_step_chip(QStringLiteral("1"), QStringLiteral("输入产品码"), false));
    steps->addWidget(_step_chip(QStringLiteral("2"), QStringLiteral("选工具"), false));
    steps->addWidget(_step_chip(QStringLiteral("3"), QStringLiteral("AI 带装"), true));
    steps->addWidget(_step_chip(QStringLiteral("4"), QStringLiteral("开始使用"), false));
    dashboard_layout->addLayout(steps);

    // Created without a parent; adding it to the layout makes this page its parent.
    control_bar_ = new ControlBar(server_url);
    dashboard_layout->addWidget(control_bar_);

    // The side columns keep their width at the minimum window size and take a share of any extra
    // width, so the centre never has to squeeze their texts.
    auto* main_row = new QHBoxLayout;
    main_row->setSpacing(14);
    // Stretch factors 1:4:1. Of any extra width, the centre gets four parts for each part a side
    // gets, until a side reaches its maximum (330 or 360); any width beyond that goes to the
    // centre.
    main_row->addWidget(_build_side_panel(), 1);
    assistant_ = new AssistantPanel;
    main_row->addWidget(assistant_, 4);
    main_row->addWidget(_build_right_column(), 1);
    dashboard_layout->addLayout(main_row, 1);

    status_bar_ = new StatusBar;
    dashboard_layout->addWidget(status_bar_);
}

QWidget* DashboardPage::_build_side_panel() {
    auto* panel = _panel();
    panel->setObjectName(QStringLiteral("sidePanel"));
    panel->setMinimumWidth(250);
    panel->setMaximumWidth(330);
    auto* layout = new QVBoxLayout(panel);
    layout->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("安装状态"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    layout->addWidget(title);
    auto* subtitle = new QLabel(QStringLiteral("移动状态上可操作"));
    subtitle->setObjectName(QStringLiteral("muted"));
    layout->addWidget(subtitle);

    // Where "打开" starts an agent, and the check of every card at once.
    auto* tools_row = new QHBoxLayout;
    // Starts with no text or tooltip; show_project_folder fills both later. The accessible name
    // gives a screen reader something to read while the text is still empty.
    project_folder_button_ =
        _small_button(QString(), QString(), [this] { emit choose_project_folder_requested(); });
    project_folder_button_->setObjectName(QStringLiteral("projectFolderButton"));
    project_folder_button_->setAccessibleName(QStringLiteral("项目文件夹"));
    tools_row->addWidget(project_folder_button_, 1);
    auto* test_all =
        _small_button(QStringLiteral("全部测试"), QStringLiteral("同时测试每个智能体能否连通网关"),
                      [this] { emit test_all_requested(); });
    test_all->setAccessibleName(QStringLiteral("全部测试"));
    tools_row->addWidget(test_all);
    layout->addLayout(tools_row);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("toolScroll"));
    // The list takes the keyboard focus to scroll; a screen reader names it.
    scroll->setAccessibleName(QStringLiteral("智能体列表"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // With setWidgetResizable(true) the box follows the viewport's width, so switching the
    // horizontal bar off makes the cards fit that width instead of scrolling sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("toolBox"));
    auto* cards = new QVBoxLayout(box);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(10);
    // Placed while still empty: placing lays the content out, and the cards are laid out once, styled,
    // when the dashboard joins the window.
    scroll->setWidget(box);
    // The facts are read once for every card. Each card gets its starting offer and whether
    // installing is its primary action.
    const platform::SystemFacts facts = platform::system_facts();
    for (const client::AgentEntry& agent : client::AGENT_TABLE) {
        auto* card = new AgentCard(agent, desktop_client::initial_card_offer(agent, facts),
                                   desktop_client::install_is_primary(agent, facts));
        // cards_ keeps plain pointers in table order. The widgets themselves belong to the box
        // they are laid out in.
        cards_.push_back(card);
        cards->addWidget(card);
    }
    // When the list is shorter than the viewport, the stretch keeps the cards at the top instead
    // of spreading them apart.
    cards->addStretch(1);
    layout->addWidget(scroll, 1);
    return panel;
}

QWidget* DashboardPage::_build_right_column() {
    auto* column = new QWidget;
    // The right column keeps a width between 300 and 360 pixels, the counterpart of the side
    // panel's 250 to 330.
    column->setMinimumWidth(300);
    column->setMaximumWidth(360);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    problem_text_ = new QLabel(QStringLiteral("接口状态：等待激活\n输入产品码后自动检测"));
    problem_text_->setObjectName(QStringLiteral("rightValue"));
    layout->addWidget(_right_card(QStringLiteral("当前问题与解决方案"), problem_text_));

    auto* model = new QWidget;
    auto* model_layout = new QHBoxLayout(model);
    model_layout->setContentsMargins(0, 0, 0, 0);
    auto* model_value = new QLabel(QStringLiteral("5.5 大模型"));
    model_value->setObjectName(QStringLiteral("modelValue"));
    model_layout->addWidget(model_value);
    model_layout->addStretch();
    auto* model_switch = new QLabel(QStringLiteral("切换到 5.4"));
    model_switch->setObjectName(QStringLiteral("rightValue"));
    model_layout->addWidget(model_switch);
    layout->addWidget(_right_card(QStringLiteral("当前模型"), model));

    auto* account = new QWidget;
    auto* account_layout = new QVBoxLayout(account);
    account_layout->setContentsMargins(0, 0, 0, 0);
    // Each value on one line with its caption, so the card stays short enough for small screens.
    const auto captioned = [account_layout](const QString& caption, QLabel* value) {
        auto* row = new QHBoxLayout;
        auto* label = new QLabel(caption);
        label->setObjectName(QStringLiteral("label"));
        row->addWidget(label);
        row->addWidget(value, 1);
        account_layout->addLayout(row);
    };
    captioned(QStringLiteral("当前余额"), remaining_label_);
    captioned(QStringLiteral("今日请求"), requests_label_);
    layout->addWidget(_right_card(QStringLiteral("账户信息"), account));

    // Off macOS on Apple silicon the desktop application is not an option: the advice names the card
    // that works here.
    auto* notes = new QLabel(
        desktop_client::desktop_app_runs_here(platform::system_facts())
            ? QStringLiteral(
                  "记住这几句话：\n黑框不是报错，是 AI 正在工作的窗口。\n先把 Codex 跑通，再装其它工具。")
            : QStringLiteral(
                  "记住这几句话：\n黑框不是报错，是 AI 正在工作的窗口。\n先在“Codex CLI”卡片上点“配置”再点"
                  "“打开”，把 Codex 跑通，再装其它工具。"));
    notes->setObjectName(QStringLiteral("rightValue"));
    // The advice is longer than the column is wide.
    notes->setWordWrap(true);
    layout->addWidget(_right_card(QStringLiteral("AI 基本认知"), notes));
    layout->addStretch(1);
    return column;
}

// A linear search through cards_. It returns nullptr for an unknown id, and if two cards shared an
// id the first in table order would win.
AgentCard* DashboardPage::card(const std::string& tool_id) const {
    for (AgentCard* card : cards_) {
        if (card->tool_id() == tool_id) {
            return card;
        }
    }
    return nullptr;
}

// The assistant icon is drawn at 30 and each card icon at 34. A card's file is the icon name
// listed in its agent-table entry, joined to icon_dir.
void DashboardPage::load_icons(const std::filesystem::path& icon_dir) {
    load_icon(assistant_->icon_label(), icon_dir / "codex.svg", 30);
    for (AgentCard* card : cards_) {
        load_icon(card->icon_label(), icon_dir / std::string(client::find_agent(card->tool_id())->icon), 34);
    }
}

void DashboardPage::show_usage(const QString& balance, const QString& requests) {
    remaining_label_->setText(balance);
    requests_label_->setText(requests);
}

void DashboardPage::show_problem(const QString& text) {
    problem_text_->setText(text);
}

void DashboardPage::show_project_folder(const QString& text, const QString& tooltip) {
    project_folder_button_->setText(text);
    project_folder_button_->setToolTip(tooltip);
}

// Cards are tried in table order. Cards whose agent is not in the table, or for which test_applies
// is false on this system, are skipped. If no card has an enabled button, the focus is left where
// it was.
void DashboardPage::focus_first_control() {
    const platform::SystemFacts facts = platform::system_facts();
    for (AgentCard* card : cards_) {
        const client::AgentEntry* agent = client::find_agent(card->tool_id());
        if (agent == nullptr || !desktop_client::test_applies(*agent, facts)) {
            continue;
        }
        // Only buttons that are direct children of the card count, in child order; buttons nested
        // inside a card's sub-widgets are never chosen.
        for (QPushButton* button : card->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (button->isEnabled()) {
                button->setFocus(Qt::OtherFocusReason);
                return;
            }
        }
    }
}

}  // namespace falvorn::qt_app
