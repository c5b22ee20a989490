#pragma once
// Message boxes run their own event loop, offscreen too: this closes each one shortly after it
// opens and records what it showed. A box that asks (Yes and No) gets the answer set by
// SetAnswer, No unless told; every other box is closed with its OK button.

#include <QElapsedTimer>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <vector>

struct ShownBox {
    QString strTitle;
    QString strText;
    QString strDetail;
    int nIcon = 0;     // QMessageBox::Icon
    int nButtons = 0;  // QMessageBox::StandardButtons
    QRect rect;        // where it stood on the screen
    QWidget* pParent = nullptr;
};

class CBoxAccepter : public QObject {
    Q_OBJECT
public:
    explicit CBoxAccepter(QObject* parent = nullptr);

    const std::vector<ShownBox>& Boxes() const { return m_boxes; }
    std::vector<QString> Texts() const;
    int Count(const QString& text) const;
    void Clear() { m_boxes.clear(); }
    void SetAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }
    // Each box stays open this long before it is closed (what the user reads meanwhile).
    void SetHold(int ms) { m_nHoldMs = ms; }
    // Called once for each box when it is first seen, with the box up.
    void SetOnShown(std::function<void(const ShownBox&)> onShown) { m_onShown = std::move(onShown); }

private:
    void Poll();

    QTimer m_timer;
    std::vector<ShownBox> m_boxes;
    QMessageBox::StandardButton m_answer = QMessageBox::No;
    int m_nHoldMs = 0;
    QMessageBox* m_pHeld = nullptr;
    QElapsedTimer m_held;
    std::function<void(const ShownBox&)> m_onShown;
};
