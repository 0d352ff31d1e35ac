// What the programs that draw an agent window into a PNG share before they build the window: their
// command line (one argument, the picture to write), a home of their own, no session or system bus (so
// nothing reaches the desktop of whoever runs them), the offscreen platform, the agent's names and the
// icon theme that is installed, since the offscreen platform knows none of the desktop's.
//
// Main thread only; one per process, made first thing in main() and kept until it returns. It owns the
// application object and the home, which is removed when it goes.
#pragma once

#include "TestSupport.h"

#include <QApplication>
#include <QString>

#include <memory>

namespace testsupport {

class AgentPictureProgram {
public:
    // Prints the usage and makes no application when the command line is not one argument.
    AgentPictureProgram(int &argc, char **argv);
    bool isValid() const { return m_application != nullptr; }
    const TempHome &home() const { return m_home; }
    // The PNG to write.
    QString picturePath() const { return m_picturePath; }

private:
    TempHome m_home;
    QString m_picturePath;
    std::unique_ptr<QApplication> m_application;
};

} // namespace testsupport
