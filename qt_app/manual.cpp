// The manual dialog.
#include "qt_app/client_window.h"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "qt_app/widget_factory.h"

namespace falvorn::qt_app {

const std::string_view SUPER_MANUAL_HTML =
    "<h2>Falvorn Client 超级说明书</h2>"
    "<h3>1. 用户激活</h3>"
    "<ol>"
    "<li>确认服务地址为运营后台给出的网关地址。</li>"
    "<li>输入激活码和设备指纹，点击“激活”。</li>"
    "<li>激活成功后进入工具工作台；此时只启用安装助手，不会一次性安装所有智能体。</li>"
    "<li>token 只保存在本机配置文件，界面只展示前缀，方便排查但不泄露完整密钥。</li>"
    "</ol>"
    "<h3>2. 智能体使用顺序</h3>"
    "<ol>"
    "<li>用户按需选择智能体，不会一次性下载所有工具。</li>"
    "<li>点击所需工具的“安装”；客户端只执行内置白名单中的安装类型。</li>"
    "<li>Codex 会从 OpenAI 官方 HTTPS 地址下载，并验证 Apple 签名、发布团队和 arm64 架构。</li>"
    "<li>安装完成后，客户端自动检测、写入网关配置并打开应用。</li>"
    "<li>真实安装源尚未发布的工具会显示具体原因，不会执行占位命令。</li>"
    "</ol>"
    "<h3>3. 额度与排错</h3>"
    "<ol>"
    "<li>点击“刷新余量”查看剩余 token 和今日请求数。</li>"
    "<li>点击“预检”查看系统、架构、Codex CLI、Codex Desktop 和路径状态。</li>"
    "<li>安装助手可按 install、activate、quota、troubleshoot 四类生成简短处理步骤。</li>"
    "<li>遇到报错时，把日志窗口里的错误文本发给管理员即可定位。</li>"
    "</ol>"
    "<h3>4. 其他智能体</h3>"
    "<ol>"
    "<li>Claude Code、Hermes、OpenClaw 只有在用户点击“配置”后，才写入 "
    "<code>~/.falvorn/tools/&lt;tool&gt;</code> 下的 env/profile/state；Claude Code 和 OpenClaw "
    "还会合并进它们自己的设置文件（<code>~/.claude/settings.json</code>，"
    "<code>~/.openclaw/openclaw.json</code> 和 <code>.env</code>），只改客户端自己的条目。</li>"
    "<li>这些工具的真实启动方式按各自产品版本验证；客户端不会猜测并覆盖未知官方配置。</li>"
    "<li>客户端不会接收服务端下发的任意 shell 命令，也不会跳过签名检查。</li>"
    "</ol>";

void ClientWindow::show_manual() {
    // Owned by the window while open, so the window's style sheet reaches it; gone when this returns.
    const QPointer<QDialog> dialog = new QDialog(this);
    dialog->setWindowTitle(QStringLiteral("超级说明书"));
    dialog->resize(720, 620);
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QTextEdit;
    text->setReadOnly(true);
    text->setHtml(
        QString::fromUtf8(SUPER_MANUAL_HTML.data(), static_cast<qsizetype>(SUPER_MANUAL_HTML.size())));
    layout->addWidget(text);
    QDialog* const target = dialog;
    layout->addWidget(_button(QStringLiteral("关闭"), [target] { target->close(); }));
    dialog->exec();
    delete dialog.data();
}

}  // namespace falvorn::qt_app
