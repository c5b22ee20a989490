/*
 * Builds the port field's list and turns a selection or typed text into the name to open. Build
 * puts the COM names first, and PortFor tells them from found devices by index alone, so it must
 * be given a list in that order. Typed text is normalised before it is matched against the entry
 * texts. DefaultDevice works on the discovered devices directly, without the list.
 */
#include "port_list.h"

#include <cctype>

#include "serial/port_map.h"

namespace {

std::string Trimmed(const std::string& text) {
    const char* const space = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// "com2" is COM2: the system's own names know no case, and a user need not either.
std::string CanonicalComName(const std::string& text) {
    const std::string name = Trimmed(text);
    // The length test guarantees a character after the three letters and makes name[0] to name[2]
    // readable. " com2 " gives "COM2", while "com" or "/dev/ttyS0" comes back as typed, blanks
    // included.
    if (name.size() < 4 || name.find_first_not_of("0123456789", 3) != std::string::npos)
        return text;
    for (size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return text;
    }
    return "COM" + name.substr(3);
}

int Find(const std::vector<CPortList::Entry>& entries, const std::string& text) {
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].strText == text) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

std::vector<CPortList::Entry> CPortList::Build(const std::vector<SerialPortInfo>& discovered) {
    std::vector<Entry> entries;
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) {
        const std::string name = "COM" + std::to_string(n);
        entries.push_back({name, name});
    }
    for (const SerialPortInfo& info : discovered) {
        // A device that one of COM1..COM4 already stands for is not listed twice.
        bool mapped = false;
        for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n)
            mapped = mapped || CPortMap::DevicePath("COM" + std::to_string(n)) == info.strDevice;
        if (!mapped) entries.push_back({EntryText(info), info.strDevice});
    }
    return entries;
}

std::string CPortList::EntryText(const SerialPortInfo& info) {
    std::string text = info.strDevice;
    if (!info.strDescription.empty()) text += " - " + info.strDescription;
    return text;
}

std::string CPortList::PortFor(const std::vector<Entry>& entries, int nSelected,
                               const std::string& typedText) {
    const std::string fieldText = CanonicalComName(typedText);
    const int count = static_cast<int>(entries.size());
    int entry = nSelected;
    // The selected entry is kept while its text matches the field, so of two entries with equal
    // text the selected one wins. Otherwise the text overrides the selection and Find takes the
    // first match.
    if (entry < 0 || entry >= count || entries[static_cast<size_t>(entry)].strText != fieldText)
        entry = Find(entries, fieldText);
    if (entry < 0) {
        // An empty field leaves the selection in charge.
        if (Trimmed(fieldText).empty() && nSelected >= 0 && nSelected < count)
            entry = nSelected;
        else
            return Trimmed(fieldText);
    }
    // The index decides here, not strDevice: entry 1 gives "COM2".
    if (entry < CPortMap::COM_PORT_COUNT) return "COM" + std::to_string(entry + 1);
    return entries[static_cast<size_t>(entry)].strDevice;
}

std::string CPortList::DefaultDevice(const std::vector<SerialPortInfo>& discovered,
                                     const std::set<std::string>& consoles) {
    const SerialPortInfo* first = nullptr;
    for (const SerialPortInfo& info : discovered) {
        // An adapter has a by-id name; an on-board port that answers has none.
        if (info.strById.empty() || consoles.count(info.strDevice) > 0) continue;
        // The comparison is strict, so of equal by-id names the one found first stays.
        if (first == nullptr || info.strById < first->strById) first = &info;
    }
    return first != nullptr ? first->strDevice : std::string();
}
