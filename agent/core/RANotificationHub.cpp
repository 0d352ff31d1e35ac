#include "RANotificationHub.h"

#include <QCoreApplication>
#include <QPointer>

RANotificationHub *RANotificationHub::instance()
{
    static QPointer<RANotificationHub> hub;
    if (!hub)
        hub = new RANotificationHub(QCoreApplication::instance());
    return hub;
}
