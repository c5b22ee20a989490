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
    m_boxes.push_back({box->windowTitle(), box->text(), box->informativeText(),
                       static_cast<int>(box->icon()), static_cast<int>(box->standardButtons())});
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
