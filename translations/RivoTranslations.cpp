#include "RivoTranslations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <memory>

namespace RivoTranslations {

namespace {

QString translationsFolder()
{
    const QString installed = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                              QLatin1String(RIVO_TRANSLATIONS_FROM_PROGRAMS));
    QStringList folders{installed};
    // A program still in the build tree reads the build's own; an installed one never does.
    if (QCoreApplication::applicationDirPath().startsWith(QLatin1String(RIVO_BUILD_TREE "/")))
        folders.append(QStringLiteral(RIVO_TRANSLATIONS_IN_BUILD));
    for (const QString &folder : folders) {
        if (!QDir(folder).entryList({QStringLiteral("*_en.qm")}, QDir::Files).isEmpty())
            return folder;
    }
    return {};
}

// Answers the language of the translation installed, empty when there was none.
QString installTranslator(const QString &table, const QLocale &locale, const QString &folder)
{
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(locale, table, QStringLiteral("_"), folder) ||
        !QCoreApplication::installTranslator(translator.get()))
        return {};
    return translator.release()->language();
}

} // namespace

QString install()
{
    const QString folder = translationsFolder();
    if (folder.isEmpty())
        return {};
    const QString englishSuffix = QStringLiteral("_en.qm");
    bool translated = false;
    for (const QString &file : QDir(folder).entryList({QLatin1Char('*') + englishSuffix}, QDir::Files)) {
        const QString table = file.chopped(englishSuffix.size());
        // The translator installed last is asked first: the user's languages (LANGUAGE, then the
        // locale), then English.
        installTranslator(table, QLocale(QLocale::English), folder);
        const QString language = installTranslator(table, QLocale(), folder);
        translated = translated || (!language.isEmpty() && !language.startsWith(QLatin1String("en")));
    }
    // Qt's own texts (standard buttons, file dialogs, the network's error texts in a failed download's
    // status) in the same language as ours: never a language our windows do not speak themselves.
    if (translated)
        installTranslator(QStringLiteral("qtbase"), QLocale(),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    return folder;
}

} // namespace RivoTranslations
