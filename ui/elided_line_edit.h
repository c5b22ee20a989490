#pragma once
// CElidedLineEdit: the port field's text box. While it has no focus, a name longer than the
// box is drawn in a narrower face, and what still does not fit is cut from its start behind an
// ellipsis, "…ttyUSB9": the device's own name stays whole, where a plain line edit shows
// "v/ttyUSB9". With the focus it edits the whole text as any line edit does; text() is always
// the whole text.
//
// Thread safety: a widget; user-interface thread only.

#include <QLineEdit>

class CElidedLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CElidedLineEdit(QWidget* parent = nullptr);

    // The text as the last painting drew it.
    const QString& ShownText() const { return m_strShown; }
    // The face a name that does not fit is drawn in before anything of it is cut.
    void SetNarrowFont(const QFont& font) { m_narrow = font; m_bNarrow = true; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_strShown;
    QFont m_narrow;
    bool m_bNarrow = false;
};
