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
    void dismissSheet()
    {
        if (sheet() && !sheet()->buttons().isEmpty())
            sheet()->buttons().first()->click();
        testsupport::waitUntil([this] { return terminations > 0; }, 2000);
    }

    RIController controller;
    int terminations = 0;
};

} // namespace updatertest
