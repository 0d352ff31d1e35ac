// Not a test: draws the downloads window with its File menu open (Add Address…, Open Torrent…) into a
// PNG for the README.
//   agent_file_menu_picture OUT.png
// Runs with the offscreen platform in a temporary home, with no session bus.
#include "AgentPictureProgram.h"
#include "DownloadsWindow.h"
#include "RAItemController.h"
#include "RASettings.h"
#include "TestSupport.h"
#include "ViewListView.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>

int main(int argc, char **argv)
{
    testsupport::AgentPictureProgram program(argc, argv);
    if (!program.isValid())
        return 2;
    RASettings::setValue(QLatin1String(RASettings::downloadFolder), program.home().home());
    RASettings::setValue(QLatin1String(RASettings::autoDownload), false);
    RAItemController *controller = RAItemController::sharedInstance();
    DownloadsWindow window;
    window.awakeFromNib();
    controller->setListView(window.listView());
    controller->setWindow(&window);
    window.bindCount();
    window.resize(460, 300);
    window.move(0, 0);
    window.show();
    // Two queued addresses, so the window is not empty behind the menu.
    for (const char *url : {"http://podcasts.example.org/episode-12.mp3", "http://podcasts.example.org/talk.ogg"})
        controller->addItem({{QStringLiteral("url"), QLatin1String(url)}});
    QMenu *file = window.menuBar()->actions().constFirst()->menu();
    if (!file)
        return 1;
    const QPoint at = window.menuBar()->mapTo(&window, window.menuBar()->actionGeometry(file->menuAction()).bottomLeft());
    file->popup(window.mapToGlobal(at));
    file->setActiveAction(window.addAddressAction());
    testsupport::waitUntil([] { return false; }, 300);

    QImage picture = window.grab().toImage();
    QPainter painter(&picture);
    const QImage menu = file->grab().toImage();
    painter.drawImage(QRectF(QPointF(at), QSizeF(file->size())), menu);
    painter.end();
    const bool saved = picture.save(program.picturePath());
    file->hide();
    controller->cleanUp();
    return saved ? 0 : 1;
}
