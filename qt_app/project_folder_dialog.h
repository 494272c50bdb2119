#pragma once

#include <filesystem>

#include <QDialog>
#include <QString>

#include "client/agent_table.h"

class QLabel;
class QLineEdit;

namespace falvorn::qt_app {

/// Asks for the folder an agent opens in. A folder the agent cannot use (see project_folder_refusal) is
/// refused in the dialog with the reason, and the dialog stays open; an accepted one is emitted.
class ProjectFolderDialog : public QDialog {
    Q_OBJECT

public:
    ProjectFolderDialog(const client::AgentEntry& agent, const QString& suggestion,
                        std::filesystem::path home, QWidget* parent);

signals:
    void folder_chosen(const QString& folder);

private:
    void _browse();
    void _try_accept();

    const client::AgentEntry& agent_;
    std::filesystem::path home_;
    QLineEdit* folder_ = nullptr;
    QLabel* error_ = nullptr;
};

}  // namespace falvorn::qt_app
