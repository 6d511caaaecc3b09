/*
 * Checks that installing the Chinese Qt translations changes Qt's own built-in texts even under
 * the C locale. main forces the offscreen platform and the C locale through the environment before
 * QApplication is built, so the test starts from Qt's English strings. The test reads a line
 * edit's context menu before and after VLInstallQtChineseTranslations, then checks a dialog button
 * box's Cancel text.
 */
#include "ui/VLQtTranslations.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <gtest/gtest.h>
#include <memory>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("LANG", "C");
    qputenv("LC_ALL", "C");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

QStringList menuTexts(QLineEdit& edit) {
    // A new menu is created and owned on each call, so it shows the translators installed at that
    // moment. Separators are left out so only entries with text are compared.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) {
            texts << action->text();
        }
    }
    return texts;
}

} // namespace

TEST(QtTranslations, StandardTextsAreChineseUnderACLocale) {
    ASSERT_EQ(QLocale::system().name(), QStringLiteral("C"));
    QLineEdit edit(QStringLiteral("文字"));
    // Qt's English before the translation is installed: the test sees the difference.
    ASSERT_EQ(menuTexts(edit).filter(QStringLiteral("Copy")).size(), 1);

    ASSERT_TRUE(VLInstallQtChineseTranslations(*qApp));
    const QStringList texts = menuTexts(edit);
    EXPECT_EQ(texts.filter(QStringLiteral("复制")).size(), 1) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(texts.filter(QStringLiteral("粘贴")).size(), 1) << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.filter(QStringLiteral("Copy")).isEmpty());
    QDialogButtonBox buttons(QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
}
