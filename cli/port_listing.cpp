/*
 * Merges two sources into one list of serial ports and writes it as JSON lines or as an aligned
 * table. Discovered ports are matched by device path to the fixed COM names, those left over
 * follow under their own path, and console devices are then marked across the whole list. Both
 * forms read the same rows, but the table escapes their texts first.
 */
#include "port_listing.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "printable.h"
#include "report_formatter.h"
#include "serial/port_discovery.h"
#include "serial/port_map.h"
#include "serial/system_console.h"

namespace {

struct Row {
    std::string name;
    SerialPortInfo info;
    bool bConsole = false;
};

std::string Or(const std::string& text, const char* fallback = "-") {
    return text.empty() ? fallback : text;
}

// The vendor id decides alone: "1a2b" and "3c4d" give "1a2b:3c4d", while an empty vendor id gives
// an empty text, which Or then shows as a dash.
std::string Usb(const SerialPortInfo& info) {
    return info.strVendorId.empty() ? "" : info.strVendorId + ":" + info.strProductId;
}

}  // namespace

std::set<std::string> CPortListing::ConsoleDevices(const std::string& activeText,
                                                   const std::string& consolesText) {
    return CSystemConsole::Devices(activeText, consolesText);
}

std::set<std::string> CPortListing::ConsoleDevices() {
    return CSystemConsole::Devices();
}

int CPortListing::Print(std::FILE* out, bool bJson) {
    std::vector<SerialPortInfo> found = CPortDiscovery::List();
    const std::set<std::string> consoles = ConsoleDevices();
    std::vector<Row> rows;
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) {
        Row row;
        row.name = "COM" + std::to_string(n);
        // Set before the search because it is the key to match on; with no match it stays the
        // row's only detail, so the COM name is still listed.
        row.info.strDevice = CPortMap::DevicePath(row.name);
        auto it = std::find_if(found.begin(), found.end(), [&](const SerialPortInfo& i) {
            return i.strDevice == row.info.strDevice;
        });
        if (it != found.end()) {
            row.info = *it;
            // What is left in found after the loop has no COM name, so taking the match out keeps
            // a port from being listed twice.
            found.erase(it);
        }
        rows.push_back(row);
    }
    for (const SerialPortInfo& info : found) rows.push_back(Row{info.strDevice, info, false});
    // Compares raw device paths, so it has to run before the table escapes them.
    for (Row& row : rows) row.bConsole = consoles.count(row.info.strDevice) > 0;

    if (bJson) {
        for (const Row& r : rows) {
            nlohmann::ordered_json j;
            j["schema"] = JSON_SCHEMA_VERSION;
            j["name"] = r.name;
            j["device"] = r.info.strDevice;
            j["by_id"] = r.info.strById;
            j["description"] = r.info.strDescription;
            j["vendor_id"] = r.info.strVendorId;
            j["product_id"] = r.info.strProductId;
            j["serial"] = r.info.strSerial;
            j["console"] = r.bConsole;
            // By default dump throws on text that is not valid UTF-8; replace substitutes the bad
            // bytes instead. The indent of -1 keeps each object on one line.
            std::fprintf(out, "%s\n",
                         j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        }
        return 0;
    }
    // Names, descriptions and serial numbers come from the devices themselves: shown escaped.
    for (Row& r : rows) {
        // Escaping can lengthen a text, so it comes before the widths are measured.
        r.name = Printable(r.name);
        for (std::string* text : {&r.info.strDevice, &r.info.strById, &r.info.strDescription,
                                  &r.info.strVendorId, &r.info.strProductId, &r.info.strSerial})
            *text = Printable(*text);
    }
    // Minimum widths, none shorter than its heading; a device path of 20 characters widens the
    // second column from 6 to 20.
    size_t w[5] = {4, 6, 5, 11, 7};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.name.size());
        w[1] = std::max(w[1], r.info.strDevice.size());
        w[2] = std::max(w[2], Or(r.info.strById).size());
        w[3] = std::max(w[3], Or(r.info.strDescription).size());
        w[4] = std::max(w[4], Or(Usb(r.info)).size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, const std::string& e, const std::string& f,
                    const std::string& g) {
        // Each "*" takes its width as an int, hence the casts from size_t. The last column needs
        // no padding.
        std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %-*s  %-7s  %s\n", static_cast<int>(w[0]),
                     a.c_str(), static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]),
                     c.c_str(), static_cast<int>(w[3]), d.c_str(), static_cast<int>(w[4]),
                     e.c_str(), f.c_str(), g.c_str());
    };
    line("Name", "Device", "By id", "Description", "USB", "Console", "Serial");
    bool bAnyConsole = false;
    for (const Row& r : rows) {
        line(r.name, r.info.strDevice, Or(r.info.strById), Or(r.info.strDescription),
             Or(Usb(r.info)), r.bConsole ? "yes" : "-", Or(r.info.strSerial));
        bAnyConsole = bAnyConsole || r.bConsole;
    }
    if (bAnyConsole) {
        std::fprintf(out,
                     "\nA console port is the system's own: sending to it is refused unless "
                     "--port names it.\n");
    }
    return 0;
}
