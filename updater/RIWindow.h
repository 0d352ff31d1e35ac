// The updater's one window: the status line, the second line, the progress bar and the abort button,
// bound to the controller's observable fields (status, subStatus, progress, canAbort).
//
// Main thread only. Owned by the controller; closing the window is the abort button.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class RIController;

class RIWindow : public QWidget {
    Q_OBJECT
public:
    explicit RIWindow(RIController *controller);

    QProgressBar *progressBar() const { return m_progressBar; }
    QLabel *statusLine() const { return m_status; }
    QLabel *subStatusLine() const { return m_subStatus; }
    QPushButton *abortButton() const { return m_abort; }

    // Centred on the screen, in front, as the key window.
    void centreAndShow();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    RIController *m_controller;
    QLabel *m_icon;
    QLabel *m_status;
    QLabel *m_subStatus;
    QProgressBar *m_progressBar;
    QPushButton *m_abort;
};
