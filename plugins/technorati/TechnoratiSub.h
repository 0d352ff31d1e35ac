// The principal class of technoratiPlugin: a settings view for Technorati search-feed subscriptions
// (posts with given tags, links to an address, a user's favourites, a keyword search), the feed address
// and subscription record it builds on save, and the fields it reads back from a stored address.
//
// User-visible texts come from the strings table "TechnoratiSub" (tr). Main (GUI) thread only. Owns its
// settings view (`subView`) unless a host window destroyed it, in which case the next call builds a new one;
// holds the host's completion until the next call replaces it. Field values persist between uses of one
// instance. Every setter emits the field's NOTIFY signal after a change; the view's controls are bound to the
// fields both ways.
#pragma once

#include "RVPluginProtocol.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

class QAbstractButton;
class QWidget;

class TechnoratiSub : public QObject, public RVPluginProtocol {
    Q_OBJECT
    Q_INTERFACES(RVPluginProtocol)
    Q_PROPERTY(QString tags READ tags WRITE setTags NOTIFY tagsChanged)
    Q_PROPERTY(QString andWords READ andWords WRITE setAndWords NOTIFY andWordsChanged)
    Q_PROPERTY(QString phrase READ phrase WRITE setPhrase NOTIFY phraseChanged)
    Q_PROPERTY(QString orWords READ orWords WRITE setOrWords NOTIFY orWordsChanged)
    Q_PROPERTY(QString notWords READ notWords WRITE setNotWords NOTIFY notWordsChanged)
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
    Q_PROPERTY(bool inclusive READ inclusive WRITE setInclusive NOTIFY inclusiveChanged)
    Q_PROPERTY(int option READ option WRITE setOption NOTIFY optionChanged)
public:
    // The kinds of subscription `option` chooses; any other value counts as keywords.
    enum Option { TagsOption = 0, AddressOption = 1, FavouritesOption = 2, KeywordsOption = 3 };

    TechnoratiSub();
    ~TechnoratiSub() override;

    // Loads the view from the bundle's interface description "TechnoratiSub" (read from the file the
    // first time in the process, from memory afterwards) and binds its controls. False, after logging
    // "Malformed nib file.", when the description is missing, unreadable or lacks a bound control; the
    // instance is then unusable and must be dropped.
    bool init();

    quint32 supportedVersion() const override { return 0; }
    QString pluginKey() const override;
    QString pluginDescription() const override;
    QWidget *newSubscriptionView(QAbstractButton *confirm, Completion completion) override;
    QWidget *editSubscriptionView(QAbstractButton *confirm, Completion completion,
                                  const QVariantMap &subscription) override;
    bool willProvideFeed() const override { return false; }
    void provideFeed(Completion, const QVariantMap &) override {}
    bool willParseFeed() const override { return false; }
    QVariant parseFeed(const QVariant &, const QVariantMap &) override { return {}; }

    // Builds the feed address, title and summary from the fields (filling in the examples for empty
    // tags, address and user name) and hands the record to the completion. `sender` is the confirm
    // control; its window's pending edit is finished first.
    void handleSave(QObject *sender);

    QWidget *subView() const;

    QString tags() const { return m_tags; }
    void setTags(const QString &value);
    QString andWords() const { return m_andWords; }
    void setAndWords(const QString &value);
    QString phrase() const { return m_phrase; }
    void setPhrase(const QString &value);
    QString orWords() const { return m_orWords; }
    void setOrWords(const QString &value);
    QString notWords() const { return m_notWords; }
    void setNotWords(const QString &value);
    QString url() const { return m_url; }
    void setUrl(const QString &value);
    QString username() const { return m_username; }
    void setUsername(const QString &value);
    bool inclusive() const { return m_inclusive; }
    void setInclusive(bool value);
    int option() const { return m_option; }
    void setOption(int value);

Q_SIGNALS:
    void tagsChanged();
    void andWordsChanged();
    void phraseChanged();
    void orWordsChanged();
    void notWordsChanged();
    void urlChanged();
    void usernameChanged();
    void inclusiveChanged();
    void optionChanged();

private Q_SLOTS:
    void confirmClicked();

private:
    bool ensureView();
    bool bindView(QWidget *view);
    void wireConfirm(QAbstractButton *confirm, Completion completion);
    // The path after the feed endpoint, and the title and summary, for the chosen kind.
    QString buildTagsPath(QString *title, QString *summary);
    QString buildAddressPath(QString *title, QString *summary);
    QString buildFavouritesPath(QString *title, QString *summary);
    QString buildKeywordsPath(QString *title, QString *summary);
    void readSource(const QString &source);
    void readKeywords(const QString &query);

    QPointer<QWidget> m_subView;
    QString m_tags;
    QString m_andWords;
    QString m_phrase;
    QString m_orWords;
    QString m_notWords;
    QString m_url;
    QString m_username;
    bool m_inclusive = false;
    int m_option = TagsOption;
    Completion m_endCompletion;
};
