// One update road run in this process: a controller with its window (offscreen), whose quitting is
// recorded instead of ending the test program.
#pragma once

#include "RIController.h"
#include "TestSupport.h"

#include <QAbstractButton>
#include <QMessageBox>

namespace updatertest {

struct Road {
    Road()
    {
        controller.setTerminationHandler([this] { ++terminations; });
        controller.awakeFromNib();
    }
    void start() { controller.applicationDidFinishLaunching(); }
    // Until the updater quits or shows a sheet.
    bool waitForEnd(int timeoutMs)
    {
        return testsupport::waitUntil([this] { return terminations > 0 || controller.currentSheet(); }, timeoutMs);
    }
    QMessageBox *sheet() const { return controller.currentSheet(); }
    QString sheetTitle() const { return sheet() ? sheet()->text() : QString(); }
    QString sheetMessage() const { return sheet() ? sheet()->informativeText() : QString(); }
    // What went wrong, behind the sheet's "Show Details..." toggle.
    QString sheetDetails() const { return sheet() ? sheet()->detailedText() : QString(); }
    // The buttons that answer the sheet (the details toggle is none of them).
    QList<QAbstractButton *> answers() const
    {
        QList<QAbstractButton *> buttons;
        if (sheet())
            for (QAbstractButton *button : sheet()->buttons())
                if (sheet()->buttonRole(button) != QMessageBox::ActionRole)
                    buttons.append(button);
        return buttons;
    }
    void dismissSheet(int timeoutMs = 2000)
    {
        if (!answers().isEmpty())
            answers().first()->click();
        testsupport::waitUntil([this] { return terminations > 0; }, timeoutMs);
    }

    RIController controller;
    int terminations = 0;
};

} // namespace updatertest
