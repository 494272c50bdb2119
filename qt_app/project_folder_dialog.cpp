/*
 * Asks which folder an agent should work in. The constructor builds a line edit filled with the
 * suggestion, a browse button and a hidden error label. Both the confirm button and a successful
 * browse lead to _try_accept. That method expands a leading ~ against home_ and asks
 * project_folder_refusal for a reason. It then either shows the reason and keeps the dialog open,
 * or emits folder_chosen with the cleaned path and accepts. The dialog deletes itself when it
 * closes and blocks only its parent window.
 */
#include "qt_app/project_folder_dialog.h"

#include <utility>

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop_client/project_folder.h"
#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

ProjectFolderDialog::ProjectFolderDialog(const client::AgentEntry& agent, const QString& suggestion,
                                         std::filesystem::path home, QWidget* parent)
    : QDialog(parent), agent_(agent), home_(std::move(home)) {
    setObjectName(QStringLiteral("projectFolderDialog"));
    const QString name = qs(agent.display_name);
    setWindowTitle(QStringLiteral("项目文件夹 — ") + name);
    setWindowModality(Qt::WindowModal);
    // accept() and reject() both close the dialog, and this flag then deletes it, so a pointer to
    // it must not be used after either.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(560);

    auto* layout = new QVBoxLayout(this);
    auto* intro =
        new QLabel(name + QStringLiteral(" 会在项目文件夹中打开，在那里读写文件、运行命令。"
                                         "请选择它要处理的项目所在的文件夹（之后可用“项目文件夹”更换）。"));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto* row = new QHBoxLayout;
    folder_ = new QLineEdit(suggestion);
    folder_->setObjectName(QStringLiteral("projectFolderEdit"));
    folder_->setAccessibleName(QStringLiteral("项目文件夹"));
    folder_->setMinimumWidth(420);
    row->addWidget(folder_, 1);
    auto* browse = new QPushButton(QStringLiteral("浏览…"));
    browse->setObjectName(QStringLiteral("projectFolderBrowse"));
    // Enter in the field means 确定, never the file chooser.
    browse->setAutoDefault(false);
    connect(browse, &QPushButton::clicked, this, [this] { _browse(); });
    row->addWidget(browse);
    layout->addLayout(row);

    error_ = new QLabel;
    error_->setObjectName(QStringLiteral("projectFolderError"));
    error_->setWordWrap(true);
    // Selectable so that the refusal text can be copied.
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    error_->setVisible(false);
    layout->addWidget(error_);

    auto* buttons = new QDialogButtonBox;
    QPushButton* accept = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    accept->setObjectName(QStringLiteral("projectFolderAccept"));
    // As the default button it takes Enter from the line edit, which emits accepted and so reaches
    // _try_accept.
    accept->setDefault(true);
    QPushButton* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("projectFolderCancel"));
    // Routed to _try_accept rather than accept, so a refused folder never closes the dialog.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { _try_accept(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    folder_->setFocus(Qt::OtherFocusReason);
}

void ProjectFolderDialog::_browse() {
    // An empty field starts the chooser at QDir::homePath(), not at home_.
    const QString start = folder_->text().trimmed().isEmpty() ? QDir::homePath() : folder_->text().trimmed();
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("选择项目文件夹"), start);
    // A cancelled chooser returns "" and leaves the field unchanged. A chosen folder is checked at
    // once, so picking a usable one closes the dialog.
    if (!chosen.isEmpty()) {
        folder_->setText(QDir::toNativeSeparators(chosen));
        _try_accept();
    }
}

void ProjectFolderDialog::_try_accept() {
    QString folder = folder_->text().trimmed();
    // "~" as a shell would read it, for those who type their path.
    if (folder == QStringLiteral("~") || folder.startsWith(QStringLiteral("~/"))) {
        // With home_ at /home/u, "~/src" becomes "/home/u/src" and "~" becomes "/home/u";
        // "~other/x" is left as typed.
        folder = QString::fromStdString(home_.string()) + folder.mid(1);
    }
    const std::string refusal =
        desktop_client::project_folder_refusal(agent_, std::filesystem::path(folder.toStdString()), home_);
    if (!refusal.empty()) {
        error_->setText(QString::fromStdString(refusal));
        error_->setVisible(true);
        // Room for the reason below the field, instead of laying it over the buttons.
        adjustSize();
        folder_->setFocus(Qt::OtherFocusReason);
        return;
    }
    // cleanPath removes trailing separators and "." or ".." parts and turns native separators into
    // '/', so "/home/u/src/" is emitted as "/home/u/src".
    emit folder_chosen(QDir::cleanPath(folder));
    accept();
}

}  // namespace falvorn::qt_app
