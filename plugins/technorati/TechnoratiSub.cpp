#include "TechnoratiSub.h"

#include "PluginBundle.h"
#include "TechnoratiSettings.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <QUiLoader>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

namespace {

// The interface description, read from the bundle by the first instance that loaded it. Later
// instances build their own view from it without reading the file again.
QByteArray &loadedDescription()
{
    static QByteArray description;
    return description;
}

std::unique_ptr<QWidget> viewFromDescription(const QByteArray &description)
{
    QByteArray bytes = description;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return nullptr;
    QUiLoader loader;
    // The view is made of standard widgets only: no Designer plug-ins in the feed reader's process.
    loader.clearPluginPaths();
    return std::unique_ptr<QWidget>(loader.load(&buffer));
}

struct TextField {
    const char *name;
    QString (TechnoratiSub::*get)() const;
    void (TechnoratiSub::*set)(const QString &);
    void (TechnoratiSub::*changed)();
};

const TextField textFields[] = {
    {"tags", &TechnoratiSub::tags, &TechnoratiSub::setTags, &TechnoratiSub::tagsChanged},
    {"andWords", &TechnoratiSub::andWords, &TechnoratiSub::setAndWords, &TechnoratiSub::andWordsChanged},
    {"phrase", &TechnoratiSub::phrase, &TechnoratiSub::setPhrase, &TechnoratiSub::phraseChanged},
    {"orWords", &TechnoratiSub::orWords, &TechnoratiSub::setOrWords, &TechnoratiSub::orWordsChanged},
    {"notWords", &TechnoratiSub::notWords, &TechnoratiSub::setNotWords, &TechnoratiSub::notWordsChanged},
    {"url", &TechnoratiSub::url, &TechnoratiSub::setUrl, &TechnoratiSub::urlChanged},
    {"username", &TechnoratiSub::username, &TechnoratiSub::setUsername, &TechnoratiSub::usernameChanged},
};

// Sets a string field and announces it, unless it already holds the value.
template <typename Signal>
void assign(TechnoratiSub *owner, QString &field, const QString &value, Signal changed)
{
    if (field == value)
        return;
    field = value;
    Q_EMIT(owner->*changed)();
}

bool takePrefix(QString &text, const QString &prefix)
{
    if (!text.startsWith(prefix))
        return false;
    text.remove(0, prefix.size());
    return true;
}

QString joined(const QStringList &words)
{
    return words.join(QLatin1Char(' '));
}

// One word of a tag list or a query as it goes into the address: percent-encoded, so that "+", "(",
// "%", "&" and the like in it can be told from the joins around it. A word that is itself one of the
// joins gets its first letter encoded as well; the server decodes it back to the same word.
QString encodedWord(const QString &word)
{
    QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(word));
    if (word == QLatin1String("AND") || word == QLatin1String("OR") || word == QLatin1String("NOT"))
        encoded.replace(0, 1,
                        QStringLiteral("%%1").arg(word.at(0).unicode(), 2, 16, QLatin1Char('0')).toUpper());
    return encoded;
}

QStringList encodedWords(const QString &text)
{
    QStringList words = text.split(QLatin1Char(' '));
    for (QString &word : words)
        word = encodedWord(word);
    return words;
}

QString decoded(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

QStringList decoded(QStringList words)
{
    for (QString &word : words)
        word = decoded(word);
    return words;
}

// Whether the address kind's field holds an absolute web address; anything else gets "http://".
bool isWebAddress(const QString &text)
{
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

} // namespace

TechnoratiSub::TechnoratiSub() = default;

TechnoratiSub::~TechnoratiSub()
{
    // The view is ours unless a host window destroyed it already (the pointer is then null).
    const std::unique_ptr<QWidget> view(m_subView.data());
}

bool TechnoratiSub::init()
{
    QByteArray &description = loadedDescription();
    const bool firstLoad = description.isEmpty();
    if (firstLoad) {
        QFile file(PluginBundle::pathForResource(QStringLiteral("TechnoratiSub"), QStringLiteral("ui")));
        if (file.open(QIODevice::ReadOnly))
            description = file.readAll();
    }
    if (!ensureView()) {
        // Nothing usable was loaded: the next instance tries the file again.
        if (firstLoad)
            description.clear();
        qWarning("Malformed nib file.");
        return false;
    }
    return true;
}

bool TechnoratiSub::ensureView()
{
    if (m_subView)
        return true;
    const QByteArray &description = loadedDescription();
    if (description.isEmpty())
        return false;
    std::unique_ptr<QWidget> view = viewFromDescription(description);
    if (!view || !bindView(view.get()))
        return false;
    m_subView = view.release();
    return true;
}

bool TechnoratiSub::bindView(QWidget *view)
{
    for (const TextField &field : textFields) {
        auto *edit = view->findChild<QLineEdit *>(QLatin1String(field.name));
        if (!edit)
            return false;
        edit->setText((this->*field.get)());
        const auto set = field.set;
        connect(edit, &QLineEdit::textChanged, this,
                [this, set](const QString &text) { (this->*set)(text); });
        const auto get = field.get;
        connect(this, field.changed, edit, [this, edit, get] {
            const QString value = (this->*get)();
            if (edit->text() != value)
                edit->setText(value);
        });
    }

    auto *inclusiveBox = view->findChild<QAbstractButton *>(QStringLiteral("inclusive"));
    if (!inclusiveBox || !inclusiveBox->isCheckable())
        return false;
    inclusiveBox->setChecked(m_inclusive);
    connect(inclusiveBox, &QAbstractButton::toggled, this, &TechnoratiSub::setInclusive);
    connect(this, &TechnoratiSub::inclusiveChanged, inclusiveBox,
            [this, inclusiveBox] { inclusiveBox->setChecked(m_inclusive); });

    // The kind is chosen with tabs or a pop-up list, whichever the description offers.
    if (auto *tabs = view->findChild<QTabWidget *>(QStringLiteral("option"))) {
        tabs->setCurrentIndex(m_option);
        connect(tabs, &QTabWidget::currentChanged, this, &TechnoratiSub::setOption);
        connect(this, &TechnoratiSub::optionChanged, tabs, [this, tabs] { tabs->setCurrentIndex(m_option); });
    } else if (auto *list = view->findChild<QComboBox *>(QStringLiteral("option"))) {
        list->setCurrentIndex(m_option);
        connect(list, &QComboBox::currentIndexChanged, this, &TechnoratiSub::setOption);
        connect(this, &TechnoratiSub::optionChanged, list, [this, list] { list->setCurrentIndex(m_option); });
    } else {
        return false;
    }
    return true;
}

QWidget *TechnoratiSub::subView() const
{
    return m_subView;
}

QString TechnoratiSub::pluginKey() const
{
    return QStringLiteral("Technorati");
}

QString TechnoratiSub::pluginDescription() const
{
    return tr("Sets up and manages Technorati subscriptions.");
}

void TechnoratiSub::wireConfirm(QAbstractButton *confirm, Completion completion)
{
    if (confirm)
        connect(confirm, &QAbstractButton::clicked, this, &TechnoratiSub::confirmClicked,
                Qt::UniqueConnection);
    m_endCompletion = std::move(completion);
}

QWidget *TechnoratiSub::newSubscriptionView(QAbstractButton *confirm, Completion completion)
{
    wireConfirm(confirm, std::move(completion));
    ensureView();
    return m_subView;
}

QWidget *TechnoratiSub::editSubscriptionView(QAbstractButton *confirm, Completion completion,
                                             const QVariantMap &subscription)
{
    wireConfirm(confirm, std::move(completion));
    ensureView();
    const auto source = subscription.constFind(QStringLiteral("source"));
    if (source != subscription.constEnd())
        readSource(source->toString());
    return m_subView;
}

void TechnoratiSub::confirmClicked()
{
    handleSave(sender());
}

void TechnoratiSub::handleSave(QObject *sender)
{
    // Finish an edit still in progress, so that what the user sees is what is saved.
    if (auto *control = qobject_cast<QWidget *>(sender)) {
        QWidget *window = control->window();
        QWidget *editing = window->focusWidget();
        if (editing && editing != window && editing != control) {
            window->setFocus(Qt::OtherFocusReason);
            if (window->focusWidget() == editing)
                editing->clearFocus();
        }
    }

    QString title;
    QString summary;
    QString path;
    switch (m_option) {
    case TagsOption:
        path = buildTagsPath(&title, &summary);
        break;
    case AddressOption:
        path = buildAddressPath(&title, &summary);
        break;
    case FavouritesOption:
        path = buildFavouritesPath(&title, &summary);
        break;
    default:
        path = buildKeywordsPath(&title, &summary);
        break;
    }

    QVariantMap record;
    record.insert(QStringLiteral("source"), TechnoratiSettings::feedEndpoint() + path);
    record.insert(QStringLiteral("home"), TechnoratiSettings::homePage());
    record.insert(QStringLiteral("title"), title);
    record.insert(QStringLiteral("summary"), summary);
    const QString favicon =
        PluginBundle::pathForResource(QStringLiteral("technorati_favicon"), QStringLiteral("png"));
    if (!favicon.isEmpty())
        record.insert(QStringLiteral("favicon"), favicon);

    // A copy: the completion may well start the next subscription and replace ours.
    const Completion completion = m_endCompletion;
    if (completion)
        completion(record);
}

QString TechnoratiSub::buildTagsPath(QString *title, QString *summary)
{
    if (m_tags.isEmpty())
        setTags(QStringLiteral("puppy"));
    QString path = QStringLiteral("feed/posts/tag/");
    const QStringList parts = m_tags.split(QLatin1Char(' '));
    if (parts.size() == 1) {
        path += encodedWord(m_tags);
    } else {
        const QString joiner = m_inclusive ? QStringLiteral("AND") : QStringLiteral("OR");
        for (const QString &part : parts)
            path += encodedWord(part) + QLatin1Char('+') + joiner + QLatin1Char('+');
        path.chop(joiner.size() + 2);
    }
    *title = tr("Technorati: %1").arg(m_tags);
    *summary = tr("A Technorati feed for tags: %1").arg(m_tags);
    return path;
}

QString TechnoratiSub::buildAddressPath(QString *title, QString *summary)
{
    if (m_url.isEmpty())
        setUrl(TechnoratiSettings::exampleURL());
    else if (!isWebAddress(m_url))
        setUrl(QStringLiteral("http://") + m_url);
    *title = tr("Technorati: %1").arg(m_url);
    *summary = tr("A Technorati feed for url: %1").arg(m_url);
    return QStringLiteral("search/") + m_url;
}

QString TechnoratiSub::buildFavouritesPath(QString *title, QString *summary)
{
    if (m_username.isEmpty())
        setUsername(TechnoratiSettings::exampleUsername());
    *title = tr("%1's Technorati faves").arg(m_username);
    *summary = tr("A Technorati feed for %1's faves").arg(m_username);
    return QStringLiteral("faves/") + encodedWord(m_username) + QStringLiteral("?format=rss");
}

QString TechnoratiSub::buildKeywordsPath(QString *title, QString *summary)
{
    // The summary shows the query as typed, the address carries it with every word encoded.
    const auto query = [this](const std::function<QStringList(const QString &)> &words) {
        QString text;
        if (!m_andWords.isEmpty())
            text += words(m_andWords).join(QLatin1String("+AND+"));
        if (!m_phrase.isEmpty()) {
            if (!text.isEmpty())
                text += QLatin1Char('+');
            text += QLatin1Char('"') + words(m_phrase).join(QLatin1Char('+')) + QLatin1Char('"');
        }
        if (!m_orWords.isEmpty()) {
            if (!text.isEmpty())
                text += QLatin1Char('+');
            text += QLatin1Char('(') + words(m_orWords).join(QLatin1String("+OR+")) + QLatin1Char(')');
        }
        if (!m_notWords.isEmpty()) {
            for (const QString &word : words(m_notWords))
                text += QLatin1String("+NOT+") + word;
        }
        return text;
    };
    QString description;
    const QLatin1Char blank(' ');
    if (!m_andWords.isEmpty())
        description += m_andWords;
    if (!m_phrase.isEmpty())
        description += blank + m_phrase;
    if (!m_orWords.isEmpty())
        description += blank + m_orWords;
    *summary = tr("A Technorati feed for keywords: %1").arg(query([](const QString &text) {
        return text.split(QLatin1Char(' '));
    }));
    *title = description.trimmed();
    return QStringLiteral("search/") + query(encodedWords).replace(QLatin1Char('"'), QLatin1String("%22"));
}

void TechnoratiSub::readSource(const QString &source)
{
    // Every address this plug-in builds is the endpoint, a kind's path and the user's text, in that
    // order; only the leading parts are taken off, so that an address or name that happens to contain
    // "search/" or the endpoint itself reads back whole.
    QString rest = source;
    takePrefix(rest, TechnoratiSettings::feedEndpoint());

    if (takePrefix(rest, QStringLiteral("feed/posts/tag/"))) {
        // The operator is the word between two "+", so tags such as "ANDROID" or "ORegon" stay whole.
        const bool all = rest.contains(QLatin1String("+AND+"));
        const QStringList parts = rest.split(all ? QLatin1String("+AND+") : QLatin1String("+OR+"));
        QString tagText;
        for (const QString &part : parts)
            tagText += decoded(QString(part).replace(QLatin1Char('+'), QLatin1Char(' ')).trimmed()) +
                       QLatin1Char(' ');
        setTags(tagText.trimmed());
        setInclusive(all);
        setOption(TagsOption);
        return;
    }
    if (rest.startsWith(QLatin1String("faves"))) {
        takePrefix(rest, QStringLiteral("faves/"));
        const QLatin1String rss("?format=rss");
        if (rest.endsWith(rss))
            rest.chop(rss.size());
        setUsername(decoded(rest));
        setOption(FavouritesOption);
        return;
    }
    takePrefix(rest, QStringLiteral("search/"));
    // A keyword search never holds "://": the words' ":" and "/" are encoded.
    if (isWebAddress(rest)) {
        setUrl(rest);
        setOption(AddressOption);
        return;
    }
    readKeywords(rest);
}

void TechnoratiSub::readKeywords(const QString &query)
{
    QStringList andList;
    QStringList phraseList;
    QStringList orList;
    QStringList notList;
    const QStringList tokens = query.split(QLatin1Char('+'));
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString &token = tokens[i];
        QStringList *keywordList = nullptr;
        if (token == QLatin1String("AND"))
            keywordList = &andList;
        else if (token == QLatin1String("OR"))
            keywordList = &orList;
        else if (token == QLatin1String("NOT"))
            keywordList = &notList;
        if (keywordList) {
            if (i + 1 == tokens.size())
                break;
            keywordList->append(tokens[++i]);
        } else if (token.startsWith(QLatin1Char('('))) {
            orList.append(token);
        } else if (token.startsWith(QLatin1String("%22"))) {
            phraseList.append(token);
        } else if (!phraseList.isEmpty() && orList.isEmpty()) {
            phraseList.append(token);
        } else {
            andList.append(token);
        }
    }
    // A keyword field the address does not mention is cleared: a value left from an earlier
    // subscription would otherwise be saved into this one.
    // The phrase's quote marks open its first word and close the last word that ends with one; a
    // quote mark inside a word is encoded the same way, and stays.
    const QLatin1String quote("%22");
    if (!phraseList.isEmpty() && phraseList.first().startsWith(quote))
        phraseList.first().remove(0, quote.size());
    for (qsizetype i = phraseList.size() - 1; i >= 0; --i) {
        if (phraseList[i].endsWith(quote)) {
            phraseList[i].chop(quote.size());
            break;
        }
    }
    // Brackets in the words themselves are encoded: the ones left are the group's.
    for (QString &word : orList)
        word.remove(QLatin1Char('(')).remove(QLatin1Char(')'));
    setAndWords(joined(decoded(andList)));
    setPhrase(joined(decoded(phraseList)));
    setOrWords(joined(decoded(orList)));
    setNotWords(joined(decoded(notList)));
    setOption(KeywordsOption);
}

void TechnoratiSub::setTags(const QString &value)
{
    assign(this, m_tags, value, &TechnoratiSub::tagsChanged);
}

void TechnoratiSub::setAndWords(const QString &value)
{
    assign(this, m_andWords, value, &TechnoratiSub::andWordsChanged);
}

void TechnoratiSub::setPhrase(const QString &value)
{
    assign(this, m_phrase, value, &TechnoratiSub::phraseChanged);
}

void TechnoratiSub::setOrWords(const QString &value)
{
    assign(this, m_orWords, value, &TechnoratiSub::orWordsChanged);
}

void TechnoratiSub::setNotWords(const QString &value)
{
    assign(this, m_notWords, value, &TechnoratiSub::notWordsChanged);
}

void TechnoratiSub::setUrl(const QString &value)
{
    assign(this, m_url, value, &TechnoratiSub::urlChanged);
}

void TechnoratiSub::setUsername(const QString &value)
{
    assign(this, m_username, value, &TechnoratiSub::usernameChanged);
}

void TechnoratiSub::setInclusive(bool value)
{
    if (m_inclusive == value)
        return;
    m_inclusive = value;
    Q_EMIT inclusiveChanged();
}

void TechnoratiSub::setOption(int value)
{
    if (m_option == value)
        return;
    m_option = value;
    Q_EMIT optionChanged();
}
