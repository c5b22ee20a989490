#include "port_combo.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

#include "elided_line_edit.h"
#include "port_list.h"
#include "serial/port_map.h"
#include "serial/system_console.h"

namespace {

CPortCombo::Discovery& DefaultDiscovery() {
    static CPortCombo::Discovery discovery;
    return discovery;
}

CPortCombo::Consoles& ConsoleSource() {
    static CPortCombo::Consoles consoles;
    return consoles;
}

}  // namespace

void CPortCombo::SetDefaultDiscovery(Discovery discovery) {
    DefaultDiscovery() = std::move(discovery);
}

std::set<std::string> CPortCombo::ConsoleDevices() {
    return ConsoleSource() ? ConsoleSource()() : CSystemConsole::Devices();
}

void CPortCombo::SetConsoles(Consoles consoles) {
    ConsoleSource() = std::move(consoles);
}

CPortCombo::CPortCombo(QWidget* parent)
    : QComboBox(parent),
      m_discovery(DefaultDiscovery() ? DefaultDiscovery()
                                     : Discovery([] { return CPortDiscovery::List(); })) {
    setEditable(true);
    // A long device name keeps its end readable while the field has no focus.
    setLineEdit(new CElidedLineEdit(this));
    // The field is a name, not a way to grow the list, and completion would change what the
    // user typed.
    setInsertPolicy(QComboBox::NoInsert);
    setCompleter(nullptr);
}

void CPortCombo::SetDiscovery(Discovery discovery) {
    m_discovery = std::move(discovery);
}

QString CPortCombo::EntryText(const SerialPortInfo& info) {
    return QString::fromStdString(CPortList::EntryText(info));
}

void CPortCombo::RefreshPorts() {
    const QSignalBlocker blocker(this);
    const int selected = currentIndex();
    const QString text = currentText();
    const bool typed = selected < 0 || itemText(selected) != text;
    const QString selectedDevice =
        selected >= CPortMap::COM_PORT_COUNT ? itemData(selected).toString() : QString();

    while (count() > CPortMap::COM_PORT_COUNT) removeItem(count() - 1);

    m_discovered.clear();
    if (m_discovery) {
        m_discovered = m_discovery();
        const std::vector<CPortList::Entry> entries = CPortList::Build(m_discovered);
        for (size_t i = CPortMap::COM_PORT_COUNT; i < entries.size(); ++i)
            addItem(QString::fromStdString(entries[i].strText),
                    QString::fromStdString(entries[i].strDevice));
    }

    if (typed) {
        setCurrentIndex(selected < CPortMap::COM_PORT_COUNT ? selected : -1);
        setEditText(text);
    } else if (selected >= CPortMap::COM_PORT_COUNT) {
        const int again = findData(selectedDevice);
        setCurrentIndex(again);
        // A device that went away stays named in the field, so a Send reports it by name.
        if (again < 0) setEditText(selectedDevice);
    }
}

std::string CPortCombo::SelectedPort() const {
    std::vector<CPortList::Entry> entries;
    for (int i = 0; i < count(); ++i)
        entries.push_back({itemText(i).toStdString(), itemData(i).toString().toStdString()});
    return CPortList::PortFor(entries, currentIndex(), currentText().toStdString());
}

void CPortCombo::showPopup() {
    RefreshPorts();
    // The list may be wider than the field: an adapter's description is not cut off.
    QAbstractItemView* list = view();
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = qMax(widest, list->sizeHintForIndex(model()->index(i, 0)).width());
    list->setMinimumWidth(widest + 2 * list->frameWidth() +
                          style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    QComboBox::showPopup();
}

void CPortCombo::keyPressEvent(QKeyEvent* event) {
    QComboBox::keyPressEvent(event);
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->setAccepted(true);
}
