// python3-dbusmock's NetworkManager and UPower templates on a private bus that stands in for the system
// bus, for the tests of metered networks and the battery. A global test environment: installed before
// the first test, so that the process's system bus connection is the private one. The network starts
// out as "guess no" and on mains.
#pragma once

#include "TestSupport.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcessEnvironment>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

// Brings up a private bus with two python-dbusmock processes on it and lets tests change the
// properties they publish. SetUp works from the temporary home to the bus to the mocks, since each
// step uses the one before it, and TearDown goes the other way. The state is static, so a test can
// call setMetered or setOnBattery without holding the environment object, but just between SetUp
// and TearDown, because both go through mock, which uses the bus. Nothing here resets a property
// between tests: a value set by one test is what the next one finds.
class MockSystemBus : public testing::Environment {
public:
    static inline const QString networkService = QStringLiteral("org.freedesktop.NetworkManager");
    static inline const QString networkPath = QStringLiteral("/org/freedesktop/NetworkManager");
    static inline const QString powerService = QStringLiteral("org.freedesktop.UPower");
    static inline const QString powerPath = QStringLiteral("/org/freedesktop/UPower");

    void SetUp() override
    {
        // Applies to each service on its own, so the two waits together may take twice as long.
        constexpr int startPatience = 60000;
        home = std::make_unique<testsupport::TempHome>();
        bus = std::make_unique<testsupport::PrivateBus>();
        ASSERT_TRUE(bus->start(home->environment()));
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().toLocal8Bit());
        // Points at a socket that does not exist, so code that tries the session bus fails to
        // connect instead of reaching the desktop of whoever runs the tests.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        QProcessEnvironment environment = home->environment();
        // The mocks get this explicit environment, so the address has to go in here too; the
        // qputenv above serves this process.
        environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus->address());
        network = std::make_unique<testsupport::OwnedProcess>();
        power = std::make_unique<testsupport::OwnedProcess>();
        // The tuples borrow the raw pointers, and the unique_ptrs keep ownership. The second mock
        // starts once the first has its name.
        for (auto [process, name, service] : {std::tuple{network.get(), "networkmanager", networkService},
                                              std::tuple{power.get(), "upower", powerService}}) {
            ASSERT_TRUE(
                process->start(QStringLiteral("/usr/bin/python3"),
                               {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                                QStringLiteral("--template"), QLatin1String(name)},
                               environment));
            ASSERT_TRUE(bus->waitForName(service, startPatience));
        }
        // The template has no Metered yet.
        ASSERT_TRUE(mock(networkService, networkPath, QStringLiteral("AddProperty"),
                         {QStringLiteral("org.freedesktop.NetworkManager"), QStringLiteral("Metered"),
                          QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(4))))}));
    }
    void TearDown() override
    {
        power.reset();
        network.reset();
        bus.reset();
        home.reset();
    }
    // Calls the mock's control interface and returns whether a proper reply came. A failure is
    // also recorded as a non-fatal test failure with the error text, so callers need ASSERT_TRUE
    // around it to stop there.
    static bool mock(const QString &service, const QString &path, const QString &method,
                     const QVariantList &arguments)
    {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, path, QStringLiteral("org.freedesktop.DBus.Mock"), method);
        call.setArguments(arguments);
        const QDBusMessage reply =
            bus->connect(QStringLiteral("mock-system-bus")).call(call, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.type() == QDBusMessage::ReplyMessage;
    }
    // The property changes and PropertiesChanged goes out, as from the daemons themselves.
    static bool setMetered(uint value)
    {
        // fromValue keeps the value a uint, which D-Bus sends as "u", the type the property was
        // added with.
        return mock(networkService, networkPath, QStringLiteral("UpdateProperties"),
                    {QStringLiteral("org.freedesktop.NetworkManager"),
                     QVariantMap{{QStringLiteral("Metered"), QVariant::fromValue(value)}}});
    }
    static bool setOnBattery(bool value)
    {
        return mock(
            powerService, powerPath, QStringLiteral("UpdateProperties"),
            {QStringLiteral("org.freedesktop.UPower"), QVariantMap{{QStringLiteral("OnBattery"), value}}});
    }
    static inline std::unique_ptr<testsupport::TempHome> home;
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
    static inline std::unique_ptr<testsupport::OwnedProcess> network;
    static inline std::unique_ptr<testsupport::OwnedProcess> power;
};
