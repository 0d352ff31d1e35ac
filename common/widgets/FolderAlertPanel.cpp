/*
 * Registers the presenter that shows folder alerts in a modal box and returns whether it could.
 */
#include "common/widgets/FolderAlertPanel.h"

#include "common/Folders.h"

#include <QApplication>
#include <QMessageBox>

namespace rivo {

void installFolderAlertPanel()
{
    setFolderAlertPresenter([](const QString &title, const QString &message, const QString &button) {
        // A QMessageBox needs a QApplication; a plain QCoreApplication, or none, fails this cast.
        if (qobject_cast<QApplication *>(QCoreApplication::instance()) == nullptr) {
            return false;
        }
        QMessageBox box(QMessageBox::Critical, title, message);
        box.addButton(button, QMessageBox::AcceptRole);
        box.exec();
        return true;
    });
}

} // namespace rivo
