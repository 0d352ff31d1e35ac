/*
 * Checks that asking for the application support folder with no home set brings up a critical
 * alert with a single Quit button, and that pressing it ends the process with code 1. All of it
 * runs in a death test child, which prints what the alert shows to stderr for the parent to match.
 */
#include "common/widgets/FolderAlertPanel.h"
#include "common/Folders.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(FolderAlertPanelDeathTest, WithoutAHomeTheCriticalAlertOffersQuitAndTheProcessEnds)
{
    // The child is started as a fresh process instead of a bare fork, which would carry over only
    // the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto showAlert = [] {
        qunsetenv("HOME");
        qunsetenv("XDG_DATA_HOME");
        rivo::installFolderAlertPanel();
        // Reads the alert as the user would see it, then presses its only button.
        QTimer::singleShot(0, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box == nullptr) {
                std::fputs("no alert\n", stderr);
                return;
            }
            const QList<QAbstractButton *> buttons = box->buttons();
            std::fprintf(stderr, "[%s|%s|%s|%d|%lld]\n", qPrintable(box->windowTitle()),
                         qPrintable(box->text()),
                         buttons.isEmpty() ? "" : qPrintable(buttons.first()->text()),
                         box->icon() == QMessageBox::Critical, static_cast<long long>(buttons.size()));
            if (!buttons.isEmpty()) {
                buttons.first()->click();
            }
        });
        // Has to come after the timer is queued: the timer can fire only in an event loop, and
        // that loop runs inside this call.
        rivo::applicationSupportFolder();
    };
    EXPECT_EXIT(showAlert(), testing::ExitedWithCode(1),
                "\\[Alert\\|Can't find Application Support folder\\|Quit\\|1\\|1\\]");
}

} // namespace
