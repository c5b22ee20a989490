#pragma once
// Message boxes run their own event loop, offscreen too: this closes each one shortly after it
// opens and records what it showed.

#include <QObject>
#include <QString>
#include <QTimer>
#include <vector>

struct ShownBox {
    QString strTitle;
    QString strText;
    QString strDetail;
    int nIcon = 0;     // QMessageBox::Icon
    int nButtons = 0;  // QMessageBox::StandardButtons
};

class CBoxAccepter : public QObject {
    Q_OBJECT
public:
    explicit CBoxAccepter(QObject* parent = nullptr);

    const std::vector<ShownBox>& Boxes() const { return m_boxes; }
    std::vector<QString> Texts() const;
    int Count(const QString& text) const;
    void Clear() { m_boxes.clear(); }

private:
    void Poll();

    QTimer m_timer;
    std::vector<ShownBox> m_boxes;
};
