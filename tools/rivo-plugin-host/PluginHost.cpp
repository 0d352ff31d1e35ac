#include "PluginHost.h"

#include "RVPluginProtocol.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QPixmap>
#include <QPluginLoader>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

namespace PluginHost {

namespace {

void printLine(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void printError(const QString &line)
{
    std::fputs(qPrintable(QStringLiteral("rivo-plugin-host: ") + line + QLatin1Char('\n')), stderr);
}

QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The fields as the instance holds them: the properties its own class declares.
QJsonObject fieldsOf(const QObject *instance)
{
    QJsonObject fields;
    const QMetaObject *meta = instance->metaObject();
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        fields.insert(QLatin1String(property.name()), QJsonValue::fromVariant(property.read(instance)));
    }
    return fields;
}

std::optional<bool> parseBool(const QString &text)
{
    const QString value = text.toLower();
    if (value == QLatin1String("true") || value == QLatin1String("yes") || value == QLatin1String("1"))
        return true;
    if (value == QLatin1String("false") || value == QLatin1String("no") || value == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// Sets one field through its control in the view, the way a user would.
bool fillField(QWidget *view, const QString &assignment, QString *error)
{
    const qsizetype equals = assignment.indexOf(QLatin1Char('='));
    if (equals <= 0) {
        *error = QStringLiteral("%1: expected FIELD=VALUE").arg(assignment);
        return false;
    }
    const QString name = assignment.left(equals);
    const QString value = assignment.mid(equals + 1);
    QWidget *control = view->findChild<QWidget *>(name);
    if (auto *edit = qobject_cast<QLineEdit *>(control)) {
        edit->setText(value);
        return true;
    }
    if (auto *box = qobject_cast<QAbstractButton *>(control); box && box->isCheckable()) {
        const std::optional<bool> checked = parseBool(value);
        if (!checked) {
            *error = QStringLiteral("%1 takes true or false, not \"%2\"").arg(name, value);
            return false;
        }
        box->setChecked(*checked);
        return true;
    }
    bool isNumber = false;
    const int index = value.toInt(&isNumber);
    int count = -1;
    if (auto *tabs = qobject_cast<QTabWidget *>(control))
        count = tabs->count();
    else if (auto *list = qobject_cast<QComboBox *>(control))
        count = list->count();
    if (count >= 0) {
        if (!isNumber || index < 0 || index >= count) {
            *error = QStringLiteral("%1 takes a number from 0 to %2, not \"%3\"")
                         .arg(name)
                         .arg(count - 1)
                         .arg(value);
            return false;
        }
        control->setProperty("currentIndex", index);
        return true;
    }
    *error = QStringLiteral("the view has no field \"%1\"").arg(name);
    return false;
}

// The window the feed reader would show: the plug-in's view above Cancel and Save.
class HostWindow : public QDialog {
public:
    HostWindow(const QString &pluginKey, const QString &iconPath, bool editing)
    {
        const QString title = editing ? QStringLiteral("Edit %1 Subscription").arg(pluginKey)
                                      : QStringLiteral("New %1 Subscription").arg(pluginKey);
        setWindowTitle(title);
        m_layout = new QVBoxLayout(this);
        m_layout->setContentsMargins(18, 16, 18, 14);
        m_layout->setSpacing(12);
        auto *heading = new QHBoxLayout;
        heading->setSpacing(10);
        const QPixmap icon(iconPath);
        if (!icon.isNull()) {
            auto *iconLabel = new QLabel(this);
            iconLabel->setPixmap(icon);
            heading->addWidget(iconLabel);
        }
        auto *titleLabel = new QLabel(title, this);
        QFont font = titleLabel->font();
        font.setBold(true);
        font.setPointSizeF(font.pointSizeF() * 1.2);
        titleLabel->setFont(font);
        heading->addWidget(titleLabel, 1);
        m_layout->addLayout(heading);
        m_buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
        m_save = m_buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
        m_save->setDefault(true);
        // Save belongs to the plug-in: only Cancel is ours.
        disconnect(m_buttons, &QDialogButtonBox::accepted, this, nullptr);
        connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    ~HostWindow() override { returnView(); }

    QAbstractButton *saveButton() const { return m_save; }

    void showView(QWidget *view)
    {
        m_view = view;
        m_layout->addWidget(view);
        m_layout->addWidget(m_buttons);
        view->show();
    }

    // The view stays the plug-in's; it must not go down with this window.
    void returnView()
    {
        if (m_view) {
            m_view->hide();
            m_view->setParent(nullptr);
        }
    }

private:
    QVBoxLayout *m_layout = nullptr;
    QDialogButtonBox *m_buttons = nullptr;
    QPushButton *m_save = nullptr;
    QPointer<QWidget> m_view;
};

// The bundle's image, named in the plug-in's metadata and kept in Resources/ as a PNG.
QString imageOf(const QString &library, const QPluginLoader &loader)
{
    const QString image = loader.metaData()
                              .value(QLatin1String("MetaData"))
                              .toObject()
                              .value(QLatin1String("image"))
                              .toString();
    if (image.isEmpty())
        return {};
    return QFileInfo(library).absolutePath() + QStringLiteral("/Resources/") + image + QStringLiteral(".png");
}

QString libraryOf(const QString &bundle)
{
    // Absolute, or QPluginLoader would look for it in the library paths.
    const QString folder = QDir::cleanPath(QFileInfo(bundle).absoluteFilePath());
    return folder + QLatin1Char('/') + QFileInfo(folder).completeBaseName() + QStringLiteral(".so");
}

} // namespace

QString usage()
{
    return QStringLiteral(
        "usage: rivo-plugin-host BUNDLE [--edit SOURCE] [--save [FIELD=VALUE ...]] [--snapshot FILE]\n"
        "\n"
        "Loads the feed-reader plug-in bundle BUNDLE (a folder NAME.rvplugin holding NAME.so) as the\n"
        "feed reader does, prints its key and description, and shows its subscription view with a Save\n"
        "button. Save prints the subscription record the plug-in hands back, as the line\n"
        "\"record: {JSON}\", and quits.\n"
        "\n"
        "  --edit SOURCE   open the view for the existing subscription with the feed address SOURCE and\n"
        "                  print the fields the plug-in read back from it, as \"fields: {JSON}\"\n"
        "  --save [FIELD=VALUE ...]\n"
        "                  no window: fill the view's fields (text fields take the text, check boxes\n"
        "                  true or false, the kind its number: for Technorati 0 tags, 1 address,\n"
        "                  2 favourites, 3 keywords), then press Save\n"
        "  --snapshot FILE draw the window into the PNG image FILE and quit without saving\n"
        "  -h, --help      show this text\n"
        "  --version       print the version and exit\n"
        "\n"
        "Exit status: 0 saved (or drawn), 1 the plug-in did not load or nothing was saved, 2 wrong\n"
        "arguments or a field the view cannot take.\n");
}

bool parseArguments(const QStringList &arguments, Options *options, QString *error)
{
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument == QLatin1String("--edit") || argument == QLatin1String("--snapshot")) {
            if (i + 1 == arguments.size()) {
                *error = argument + QStringLiteral(" needs a value");
                return false;
            }
            if (argument == QLatin1String("--edit"))
                options->editSource = arguments[++i];
            else
                options->snapshot = arguments[++i];
        } else if (argument == QLatin1String("--save")) {
            options->headless = true;
            while (i + 1 < arguments.size() && !arguments[i + 1].startsWith(QLatin1String("--")))
                options->assignments.append(arguments[++i]);
        } else if (argument.startsWith(QLatin1String("--")) || !options->bundle.isEmpty()) {
            *error = QStringLiteral("unexpected argument \"%1\"").arg(argument);
            return false;
        } else {
            options->bundle = argument;
        }
    }
    if (options->bundle.isEmpty()) {
        *error = QStringLiteral("no bundle given");
        return false;
    }
    return true;
}

QString startError(const Options &options)
{
    const QString library = libraryOf(options.bundle);
    if (!QFileInfo(library).isFile())
        return QStringLiteral("%1 is not a plug-in bundle: %2 is missing").arg(options.bundle, library);
    // Without this, Qt aborts the process with a message about platform plug-ins.
    const bool window = !options.headless && options.snapshot.isEmpty();
    if (window && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return QStringLiteral("no display to show the view on (DISPLAY and WAYLAND_DISPLAY are not set): "
                              "use --save or --snapshot FILE, or set QT_QPA_PLATFORM");
    return {};
}

int run(const Options &options)
{
    if (const QString error = startError(options); !error.isEmpty()) {
        printError(error);
        return 1;
    }
    const QString library = libraryOf(options.bundle);
    QPluginLoader loader(library);
    auto *factory = qobject_cast<RVPluginFactory *>(loader.instance());
    if (!factory) {
        printError(QStringLiteral("%1 is not a rivo plug-in: %2").arg(library, loader.errorString()));
        return 1;
    }
    std::unique_ptr<QObject> instance(factory->newInstance());
    auto *plugin = qobject_cast<RVPluginProtocol *>(instance.get());
    if (!plugin) {
        printError(
            QStringLiteral("the principal class %1 gave no instance").arg(factory->principalClassName()));
        return 1;
    }
    printLine(QStringLiteral("key: ") + plugin->pluginKey());
    printLine(QStringLiteral("description: ") + plugin->pluginDescription());

    HostWindow window(plugin->pluginKey(), imageOf(library, loader), options.editSource.has_value());
    bool saved = false;
    const RVPluginProtocol::Completion completion = [&](const QVariantMap &record) {
        printLine(QStringLiteral("record: ") + compactJson(QJsonObject::fromVariantMap(record)));
        saved = true;
        window.accept();
    };
    QWidget *view = options.editSource
                        ? plugin->editSubscriptionView(window.saveButton(), completion,
                                                       {{QStringLiteral("source"), *options.editSource}})
                        : plugin->newSubscriptionView(window.saveButton(), completion);
    if (!view) {
        printError(QStringLiteral("the plug-in gave no view"));
        return 1;
    }
    if (options.editSource)
        printLine(QStringLiteral("fields: ") + compactJson(fieldsOf(instance.get())));
    window.showView(view);

    for (const QString &assignment : options.assignments) {
        QString error;
        if (!fillField(view, assignment, &error)) {
            printError(error);
            return 2;
        }
    }
    if (!options.snapshot.isEmpty()) {
        window.show();
        window.activateWindow();
        QApplication::processEvents();
        if (!window.grab().save(options.snapshot, "PNG")) {
            printError(QStringLiteral("cannot write %1").arg(options.snapshot));
            return 1;
        }
        return 0;
    }
    if (options.headless)
        window.saveButton()->click();
    else
        window.exec();
    return saved ? 0 : 1;
}

} // namespace PluginHost
