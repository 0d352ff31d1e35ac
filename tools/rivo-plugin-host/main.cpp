#include "PluginHost.h"
#include "RivoTranslations.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h"))) {
        std::fputs(qPrintable(PluginHost::usage()), stdout);
        return 0;
    }
    if (arguments.contains(QLatin1String("--version"))) {
        std::printf("rivo-plugin-host %s\n", RIVO_VERSION);
        return 0;
    }
    PluginHost::Options options;
    QString error;
    if (!PluginHost::parseArguments(arguments, &options, &error)) {
        std::fprintf(stderr, "rivo-plugin-host: %s\n%s", qPrintable(error), qPrintable(PluginHost::usage()));
        return 2;
    }
    if (const QString start = PluginHost::startError(options); !start.isEmpty()) {
        std::fprintf(stderr, "rivo-plugin-host: %s\n", qPrintable(start));
        return 1;
    }
    // Without a window there is no need for a display.
    if ((options.headless || !options.snapshot.isEmpty()) && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("rivo-plugin-host"));
    RivoTranslations::install();
    return PluginHost::run(options);
}
