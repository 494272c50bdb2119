#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace falvorn::qt_app {

class AgentCard;
class AssistantPanel;
class ControlBar;
class StatusBar;

/// Page 1, the dashboard: the step row, the control bar, the agent cards (one per row of the agent
/// table), the assistant panel, the account column and the status bar.
class DashboardPage : public QWidget {
    Q_OBJECT

public:
    explicit DashboardPage(const QString& server_url, QWidget* parent = nullptr);

    ControlBar* control_bar() const { return control_bar_; }
    AssistantPanel* assistant() const { return assistant_; }
    StatusBar* status_bar() const { return status_bar_; }
    /// The cards in the order of the agent table.
    const std::vector<AgentCard*>& cards() const { return cards_; }
    /// The card of `tool_id`, or nullptr for an id without a card.
    AgentCard* card(const std::string& tool_id) const;

    /// Draws the agent icons and the assistant's from `icon_dir`; a file that does not load leaves its
    /// label empty.
    void load_icons(const std::filesystem::path& icon_dir);

    /// The account card's balance and today's requests.
    void show_usage(const QString& balance, const QString& requests);
    /// The card "当前问题与解决方案".
    void show_problem(const QString& text);
    /// Puts the focus on the first enabled button of the first card whose agent can exist here.
    void focus_first_control();
    /// The side panel's project folder button.
    void show_project_folder(const QString& text, const QString& tooltip);

signals:
    void choose_project_folder_requested();
    void test_all_requested();

private:
    QWidget* _build_side_panel();
    QWidget* _build_right_column();

    ControlBar* control_bar_ = nullptr;
    AssistantPanel* assistant_ = nullptr;
    StatusBar* status_bar_ = nullptr;
    std::vector<AgentCard*> cards_;
    QPushButton* project_folder_button_ = nullptr;
    QLabel* problem_text_ = nullptr;
    QLabel* remaining_label_ = nullptr;
    QLabel* requests_label_ = nullptr;
};

}  // namespace falvorn::qt_app
