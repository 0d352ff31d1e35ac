// The feed reader's plug-in interface: what a subscription plug-in answers and how it hands back the
// subscription records it builds. A feed reader builds against this header alone.
//
// A plug-in bundle is a folder NAME.rvplugin holding the Qt plug-in NAME.so and a folder Resources/.
// The Qt plug-in's root object implements RVPluginFactory; it stands for the bundle's principal class.
// The feed reader asks it for an instance (which initialises it) and talks to that instance only
// through RVPluginProtocol.
//
// Threads: every call comes on the feed reader's main (GUI) thread, and completions are called there.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtPlugin>

#include <functional>

class QAbstractButton;
class QObject;
class QWidget;

class RVPluginProtocol {
public:
    // Receives a subscription record; the record is the receiver's to keep. Takes the place of a
    // target and its completion message.
    using Completion = std::function<void(const QVariantMap &record)>;

    virtual ~RVPluginProtocol() = default;

    virtual quint32 supportedVersion() const = 0;
    // A short name that identifies the plug-in's kind of subscription.
    virtual QString pluginKey() const = 0;
    virtual QString pluginDescription() const = 0;

    // The settings view for a new subscription. The plug-in takes over `confirm`: clicking it saves
    // and calls `completion` with the new record; the host connects nothing else to its clicks. The
    // view stays the plug-in's: a host may put it into a window of its own, and hands it back with
    // setParent(nullptr) before that window goes. `completion` replaces the one of any earlier call.
    virtual QWidget *newSubscriptionView(QAbstractButton *confirm, Completion completion) = 0;
    // As above, with the view's fields read back from an existing subscription record.
    virtual QWidget *editSubscriptionView(QAbstractButton *confirm, Completion completion,
                                          const QVariantMap &subscription) = 0;

    // Whether the plug-in fetches a subscription's feed itself (provideFeed) instead of the reader.
    virtual bool willProvideFeed() const = 0;
    virtual void provideFeed(Completion completion, const QVariantMap &subscription) = 0;
    // Whether the plug-in parses a subscription's feed itself (parseFeed) instead of the reader.
    virtual bool willParseFeed() const = 0;
    virtual QVariant parseFeed(const QVariant &feed, const QVariantMap &subscription) = 0;
};

// The root object of a plug-in bundle's Qt plug-in: the bundle's principal class.
class RVPluginFactory {
public:
    virtual ~RVPluginFactory() = default;

    // The name of the principal class whose instances newInstance makes.
    virtual QString principalClassName() const = 0;
    // A new, initialised instance of the principal class, a QObject implementing RVPluginProtocol
    // (reach it with qobject_cast). Null when it cannot be initialised; the log says why. The caller
    // owns the instance.
    virtual QObject *newInstance() = 0;
};

#define RVPluginProtocol_iid "org.rivo.RVPluginProtocol/1"
#define RVPluginFactory_iid "org.rivo.RVPluginFactory/1"
Q_DECLARE_INTERFACE(RVPluginProtocol, RVPluginProtocol_iid)
Q_DECLARE_INTERFACE(RVPluginFactory, RVPluginFactory_iid)
