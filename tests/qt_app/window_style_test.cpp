// The style sheet: its rules, the object names it relies on, and that it reaches the widgets.
#include <memory>
#include <utility>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTest>

#include "tests/qt_app/window_fixture.h"
#include "tests/qt_app/window_test_support.h"
#include "tests/support/scoped_system_info.h"
#include "tests/support/temp_home.h"

using falvorn::qt_app::ClientWindow;
using falvorn::test::Widgets;

namespace {

// One style rule in a comparable form: the selector list and the declaration list are each a
// single string, so two rules match exactly when both strings are equal.
struct Rule {
    QString selectors;
    QString declarations;
};

// Selectors joined by ", ", declarations by "; ".
const std::vector<Rule> EXPECTED_RULES = {
    {"QWidget#root, QWidget#activationGate, QWidget#dashboard, QStackedWidget#mainStack",
     "background: #070d1a; color: #f8fafc"},
    {"QLabel#brand", "color: #ffd11a; font-size: 20px; font-weight: 900; padding-left: 30px"},
    {"QLabel#gateTitle", "color: #ffffff; font-size: 28px; font-weight: 900"},
    {"QLabel#errorText", "color: #fb7185; font-size: 13px; font-weight: 800"},
    {"QLabel#muted", "color: #9fb0c8; font-size: 12px"},
    {"QFrame#panel, QFrame#activationPanel, QFrame#sidePanel, QFrame#centerPanel, QFrame#rightCard, "
     "QFrame#toolCard, QFrame#bottomBar, QFrame#controlPanel",
     "background: #0f1728; border: 1px solid #293850; border-radius: 8px"},
    {"QLabel#sectionTitle, QLabel#assistantTitle", "font-size: 22px; font-weight: 900; color: #ffffff"},
    {"QLabel#panelTitle", "font-size: 13px; font-weight: 900; color: #ffffff"},
    {"QLabel#label", "color: #9fb0c8; font-size: 12px"},
    {"QLabel#value", "color: #f8fafc; font-size: 12px; font-weight: 800"},
    {"QLabel#balanceValue", "color: #22c55e; font-size: 24px; font-weight: 900"},
    {"QLabel#requestValue", "color: #ffd11a; font-size: 13px; font-weight: 900"},
    {"QLabel#assistantSub", "color: #ffffff; font-size: 13px; font-weight: 800"},
    {"QLabel#pill",
     "color: #ffd11a; background: #3a3710; border: 1px solid #9d8b13; border-radius: 15px; padding: 6px "
     "18px; "
     "font-weight: 900"},
    {"QLabel#rightTitle", "color: #ffffff; font-size: 20px; font-weight: 900"},
    {"QLabel#rightValue", "color: #dce7f8; font-size: 13px; font-weight: 700"},
    {"QLabel#modelValue", "color: #ffd11a; font-size: 24px; font-weight: 900"},
    {"QLabel#bottomStatus", "color: #ffffff; font-size: 16px; font-weight: 900"},
    {"QLabel#downloadIcon",
     "color: #ffffff; background: #3b82f6; border-radius: 19px; font-size: 24px; font-weight: 900"},
    {"QLineEdit, QComboBox",
     "min-height: 34px; border: 1px solid #31435f; border-radius: 6px; padding: 0 9px; background: #111c30; "
     "color: #f8fafc"},
    {"QPushButton",
     "min-height: 30px; border: 1px solid #2f4770; border-radius: 6px; padding: 0 10px; background: #122443; "
     "color: #e5efff; font-weight: 800"},
    {"QPushButton#primary", "border-color: #22c55e; background: #22c55e; color: #ffffff"},
    {"QPushButton#smallButton", "min-height: 26px; padding: 0 4px; font-size: 12px"},
    {"QTextEdit#chat",
     "border: 1px solid #2f4770; border-radius: 8px; background: #0b1324; color: #ffffff; padding: 12px; "
     "font-size: 14px"},
    {"QTextEdit#preflight",
     "border: 1px solid #2f4770; border-radius: 6px; background: #0b1324; color: #ffffff; padding: 8px; "
     "font-size: 12px"},
    {"QScrollArea#toolScroll, QWidget#toolBox", "background: transparent; border: 0"},
    {"QLabel#agentIcon, QLabel#assistantIcon",
     "border: 1px solid #36d399; border-radius: 8px; background: #061522"},
    {"QLabel#stepChip",
     "color: #ffffff; background: #0e1729; border: 1px solid #2e3d58; border-radius: 8px; padding: 8px 14px; "
     "font-weight: 900"},
    {"QLabel#stepActive",
     "color: #07111f; background: #ffc107; border: 1px solid #ffcf40; border-radius: 8px; padding: 8px 14px; "
     "font-weight: 900"},
    {"QProgressBar#progress",
     "height: 18px; border: 0; color: #ffffff; background: transparent; font-weight: 900; text-align: "
     "center"},
    {"QProgressBar#progress::chunk", "background: #22c55e; border-radius: 5px"},
    // Disabled buttons, the topic list's popup and the report window belong to the dark theme too.
    {"QPushButton:disabled", "border-color: #1c2a40; background: #0b1322; color: #5d6c84"},
    {"QPushButton#primary:disabled", "border-color: #1f6f43; background: #14532d; color: #a7c4b3"},
    {"QComboBox QAbstractItemView",
     "border: 1px solid #31435f; background: #111c30; color: #f8fafc; selection-background-color: #1d4ed8; "
     "selection-color: #ffffff; outline: 0"},
    {"QDialog#preflightDialog", "background: #070d1a"},
    // The page's scroll area for small screens, the check box, and the keyboard's focus ring.
    {"QScrollArea#pageScroll", "background: transparent; border: 0"},
    {"QScrollBar#pageScrollBar", "background: #0b1324; border: 0; width: 12px; height: 12px"},
    {"QScrollBar#pageScrollBar::handle",
     "background: #31435f; border-radius: 5px; min-width: 30px; min-height: 30px"},
    {"QScrollBar#pageScrollBar::add-line, QScrollBar#pageScrollBar::sub-line", "width: 0; height: 0"},
    {"QCheckBox",
     "color: #dce7f8; font-size: 13px; border: 2px solid transparent; border-radius: 6px; padding: 2px 4px"},
    {"QCheckBox:disabled", "color: #5d6c84"},
    {"QLineEdit:focus, QComboBox:focus", "border: 2px solid #ffd11a; padding: 0 8px"},
    {"QPushButton:focus, QPushButton#primary:focus", "border: 2px solid #ffd11a; padding: 0 9px"},
    {"QPushButton#smallButton:focus", "padding: 0 3px"},
    {"QCheckBox:focus", "border-color: #ffd11a"},
    {"QTextEdit#chat:focus, QTextEdit#preflight:focus", "border: 2px solid #ffd11a"},
    {"QLabel#manualInstall",
     "color: #dce7f8; font-size: 12px; border: 2px solid transparent; border-radius: 4px"},
    {"QLabel#manualInstall:focus", "border-color: #ffd11a"},
};

// The sheet without its /* comments */, which Qt skips as well.
QString without_comments(QString sheet) {
    return sheet.remove(
        QRegularExpression(QStringLiteral("/\\*.*?\\*/"), QRegularExpression::DotMatchesEverythingOption));
}

// Splits a style sheet into rules, normalising white space only.
std::vector<Rule> parse_rules(const QString& commented_sheet) {
    // Comments are dropped before parsing so that a brace, comma or semicolon inside a comment
    // cannot split or create a rule.
    const QString sheet = without_comments(commented_sheet);
    std::vector<Rule> rules;
    // Each match is a run of non-brace text (group 1, the selectors) followed by one brace block
    // without nested braces (group 2, the declarations). Text that fits no such pair is passed
    // over silently, which is why the order test checks what is left over on its own.
    const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^{}]*)\\}"));
    for (auto match = rule.globalMatch(sheet); match.hasNext();) {
        const auto found = match.next();
        QStringList selectors;
        // The split keeps empty pieces and simplified() collapses inner white space, so "QLabel#a
        // ,\n  QLabel#b" becomes "QLabel#a, QLabel#b".
        for (const QString& selector : found.captured(1).split(QLatin1Char(','))) {
            selectors << selector.simplified();
        }
        QStringList declarations;
        // SkipEmptyParts drops the empty piece after a trailing semicolon. The trimmed check also
        // drops pieces that hold only white space, so "a: 1;\n  " yields just "a: 1". simplified()
        // turns "padding: 6px\n 18px" into "padding: 6px 18px".
        for (const QString& declaration : found.captured(2).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            if (!declaration.trimmed().isEmpty()) {
                declarations << declaration.simplified();
            }
        }
        // Rules are appended in sheet order, which the order test depends on.
        rules.push_back({selectors.join(QStringLiteral(", ")), declarations.join(QStringLiteral("; "))});
    }
    return rules;
}

// Renders the widget and samples its background colour. The sample point is the horizontal centre
// at y = 3: it is clear of the rounded corners, just inside a 1px border, and above text that sits
// behind 8px of padding. A 120-pixel-wide chip is read at (60, 3).
QColor centre_colour(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, 3);
}

}  // namespace

class WindowStyleTest : public QObject {
    Q_OBJECT

private:
    // Shared by every test function. init() and cleanup() start and finish it around each one, so
    // each test gets a fresh window.
    falvorn::test::WindowFixture fixture_;

    // Valid only between open_window() in init() and finish() in cleanup().
    ClientWindow& window() { return fixture_.window(); }

private slots:
    // The desktop card's green install button is there only on macOS on Apple silicon.
    void init() {
        fixture_.start();
        // keep() is called before open_window(), so the window and its agent cards are built while
        // the darwin_arm64 system info is in effect.
        fixture_.keep<falvorn::test::ScopedSystemInfo>(falvorn::test::ScopedSystemInfo::darwin_arm64());
        fixture_.open_window();
    }

    // Qt Test runs cleanup() after each test function, also after a failed one.
    void cleanup() { fixture_.finish(); }

    void the_window_carries_its_rules_in_order() {
        const std::vector<Rule> rules = parse_rules(window().styleSheet());
        // The sizes are compared first, so the loop below never indexes past the end of
        // EXPECTED_RULES.
        QCOMPARE(rules.size(), EXPECTED_RULES.size());
        for (std::size_t index = 0; index < rules.size(); ++index) {
            // Selectors and declarations are compared separately, so a failure shows which half of
            // the rule differs.
            QCOMPARE(rules[index].selectors, EXPECTED_RULES[index].selectors);
            QCOMPARE(rules[index].declarations, EXPECTED_RULES[index].declarations);
        }
        // Nothing outside the rules and comments (no stray text).
        QString rest = without_comments(window().styleSheet());
        // This is the parser's pattern without its groups. Removing every rule leaves only text
        // the parser would skip, such as a selector whose brace is never closed.
        rest.remove(QRegularExpression(QStringLiteral("[^{}]+\\{[^{}]*\\}")));
        // trimmed() lets the white space between rules pass.
        QVERIFY(rest.trimmed().isEmpty());
    }

    void only_the_third_chip_is_active() {
        // The return value is not used; the search below looks through all of the window's
        // children.
        window().dashboard();
        const QList<QLabel*> active = window().findChildren<QLabel*>(QStringLiteral("stepActive"));
        QCOMPARE(active.size(), 1);
        // The chip text is the step number followed by two spaces, so "3  " picks out the third
        // step.
        QVERIFY(active[0]->text().startsWith(QStringLiteral("3  ")));
        // Three plain chips plus the one active chip make the four chips counted in
        // the_sheet_reaches_the_widgets.
        QCOMPARE(window().findChildren<QLabel*>(QStringLiteral("stepChip")).size(), 3);
    }

    void card_buttons_are_small_except_the_codex_install_button() {
        // Each entry pairs a card's tool id with the first button of its grid.
        for (const auto& [tool_id, install] : Widgets::board(window()).agent_install_buttons) {
            for (QPushButton* button : falvorn::test::card_buttons(window(), tool_id)) {
                // Only the install button of the codex_desktop card carries "primary". Every other
                // card button, including codex_desktop's other buttons, must carry "smallButton",
                // which lowers min-height to 26px and padding to 4px.
                const bool codex_install = tool_id == "codex_desktop" && button == install;
                QCOMPARE(button->objectName(),
                         codex_install ? QStringLiteral("primary") : QStringLiteral("smallButton"));
            }
        }
        // The gate's activation button shares the green primary rule.
        QCOMPARE(Widgets::gate(window()).activation_button->objectName(), QStringLiteral("primary"));
    }

    void the_sheet_reaches_the_widgets() {
        // grab() needs a shown, exposed window so that the style sheet is applied and the layout
        // has given widgets their real sizes.
        window().show();
        QVERIFY(QTest::qWaitForWindowExposed(&window()));
        Widgets::stack(window())->setCurrentWidget(window().dashboard());
        // Lets the page switch, polishing and layout finish before any pixels are read.
        QApplication::processEvents();
        // The anchors match "stepChip" and "stepActive" exactly and nothing longer.
        const QList<QLabel*> chips = window().dashboard()->findChildren<QLabel*>(
            QRegularExpression(QStringLiteral("^step(Chip|Active)$")));
        QCOMPARE(chips.size(), 4);
        // The third chip is the active one, so its background is the stepActive colour #ffc107.
        // The first chip, at index 0, shows the stepChip background #0e1729.
        QCOMPARE(centre_colour(chips[2]), QColor(QStringLiteral("#ffc107")));
        QCOMPARE(centre_colour(chips[0]), QColor(QStringLiteral("#0e1729")));
        // The Codex install button is green and as tall as a normal button; the others are smaller.
        QPushButton* codex = Widgets::board(window()).agent_install_buttons.at("codex_desktop");
        QPushButton* claude = Widgets::board(window()).agent_install_buttons.at("claude_code");
        // 30 is the min-height of the general QPushButton rule, which primary does not override.
        // smallButton lowers it to 26, so the claude_code install button must come out shorter.
        QVERIFY(codex->height() >= 30);
        QVERIFY(claude->height() < codex->height());
        // The icon frames show also without an image.
        QLabel* icon = window().findChildren<QLabel*>(QStringLiteral("agentIcon")).value(0);
        // At x = 0 and half the label's height, the sample lands on the 1px agentIcon border,
        // #36d399, where the 8px corner radius does not cut in.
        QCOMPARE(icon->grab().toImage().pixelColor(0, icon->height() / 2), QColor(QStringLiteral("#36d399")));
    }
};

// Generates main(): it creates the QApplication and runs each private slot as a test, with init()
// and cleanup() around each one.
QTEST_MAIN(WindowStyleTest)
#include "window_style_test.moc"
