// The critical alert panel ("Alert", the message, "Quit") for a missing per-user folder, shown by the
// folder functions of common/Folders.h before the application ends.
//
// Main thread only. Programs with windows call installFolderAlertPanel() once, after the QApplication
// exists and before anything asks for a folder; without it the alert goes to standard error.
#pragma once

namespace rivo {

void installFolderAlertPanel();

} // namespace rivo
