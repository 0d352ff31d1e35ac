// The Qt plug-in root of technoratiPlugin.rvplugin: the bundle's principal class, TechnoratiSub.
// Main thread only; owns nothing (the caller owns the instances it makes).
#pragma once

#include "RVPluginProtocol.h"

#include <QObject>

class TechnoratiPluginFactory : public QObject, public RVPluginFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID RVPluginFactory_iid FILE "technoratiPlugin.json")
    Q_INTERFACES(RVPluginFactory)
public:
    QString principalClassName() const override { return QStringLiteral("TechnoratiSub"); }
    QObject *newInstance() override;
};
