/*
 * A 5 ms timer polls for the active modal message box, which works inside the box's own event loop
 * because timers still fire there. Each box is recorded at first sight, held for the set time,
 * then closed.
 */
#include "box_accepter.h"

#include <QAbstractButton>
#include <QApplication>

CBoxAccepter::CBoxAccepter(QObject* parent) : QObject(parent) {
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &CBoxAccepter::Poll);
    m_timer.start();
}

void CBoxAccepter::Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    // Later polls of the same box skip this, so it is recorded once and its hold is timed from
    // first sight.
    if (box != m_pHeld) {
        m_pHeld = box;
        m_held.start();
        m_boxes.push_back({box->windowTitle(), box->text(), box->informativeText(),
                           static_cast<int>(box->icon()), static_cast<int>(box->standardButtons()),
                           box->frameGeometry(), box->parentWidget()});
        if (m_onShown) m_onShown(m_boxes.back());
    }
    if (m_held.elapsed() < m_nHoldMs) return;
    // Forgotten before closing, so a later box at the same address counts as new.
    m_pHeld = nullptr;
    if (QAbstractButton* button = box->button(m_answer)) {
        // As the user would: the box's own button, so that its result is that button's.
        button->click();
        return;
    }
    box->done(QMessageBox::Ok);
}

std::vector<QString> CBoxAccepter::Texts() const {
    std::vector<QString> texts;
    for (const ShownBox& box : m_boxes) texts.push_back(box.strText);
    return texts;
}

int CBoxAccepter::Count(const QString& text) const {
    int count = 0;
    for (const ShownBox& box : m_boxes) count += box.strText == text ? 1 : 0;
    return count;
}
