#pragma once
// The port field: an editable list holding "COM1".."COM4" first, then the serial devices this
// machine has, found again each time the list opens. A name typed into the field that is not in
// the list is used as it stands.
//
// Thread safety: a widget; user-interface thread only.

#include <QComboBox>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "serial/port_discovery.h"

class CPortCombo : public QComboBox {
    Q_OBJECT
public:
    using Discovery = std::function<std::vector<SerialPortInfo>()>;

    explicit CPortCombo(QWidget* parent = nullptr);

    // Replaces the discovered entries (those after COM1..COM4), keeping the user's selection or
    // typed text.
    void RefreshPorts();
    // The port to open: "COMn" for the first four entries, the device path of a discovered one,
    // or the typed text when it names no entry.
    std::string SelectedPort() const;
    // Where the discovered devices come from; CPortDiscovery::List unless replaced.
    void SetDiscovery(Discovery discovery);
    // What the last refresh found.
    const std::vector<SerialPortInfo>& Discovered() const { return m_discovered; }
    // Where every port field made from now on finds its devices first (a test's own devices);
    // an empty one restores CPortDiscovery::List.
    static void SetDefaultDiscovery(Discovery discovery);
    // The devices that are the system console (CSystemConsole::Devices unless replaced, for a
    // test's own).
    using Consoles = std::function<std::set<std::string>()>;
    static std::set<std::string> ConsoleDevices();
    static void SetConsoles(Consoles consoles);

    void showPopup() override;

protected:
    // Enter commits the typed name and goes no further: the window's default button is not
    // pressed by it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    static QString EntryText(const SerialPortInfo& info);

    Discovery m_discovery;
    std::vector<SerialPortInfo> m_discovered;
};
