#pragma once
// CElidedLabel: a static field whose text may be longer than the field (a path, a port name, a
// message naming one). What does not fit is cut out of the middle, so both the start and the
// end (the file's or the device's own name) stay readable; text() keeps the whole text.
//
// Thread safety: a widget; user-interface thread only.

#include <QLabel>

class CElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit CElidedLabel(const QString& text, QWidget* parent = nullptr);

    // The text as the last painting drew it: the whole text, or the text with its middle cut.
    const QString& ShownText() const { return m_strShown; }
    // Where the text is drawn, as QLabel lays out a framed text.
    QRect TextArea() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_strShown;
};
