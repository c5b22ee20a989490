#include "port_listing.h"

#include <algorithm>
#include <string>
#include <vector>

#include "json_text.h"
#include "port_discovery.h"
#include "port_map.h"

namespace {

struct Row {
    std::string name;
    SerialPortInfo info;
};

std::string Or(const std::string& text, const char* fallback = "-") {
    return text.empty() ? fallback : text;
}

std::string Usb(const SerialPortInfo& info) {
    return info.strVendorId.empty() ? "" : info.strVendorId + ":" + info.strProductId;
}

}  // namespace

int CPortListing::Print(std::FILE* out, bool bJson) {
    std::vector<SerialPortInfo> found = CPortDiscovery::List();
    std::vector<Row> rows;
    for (int n = 1; n <= CPortMap::COM_PORT_COUNT; ++n) {
        Row row;
        row.name = "COM" + std::to_string(n);
        row.info.strDevice = CPortMap::DevicePath(row.name);
        auto it = std::find_if(found.begin(), found.end(), [&](const SerialPortInfo& i) {
            return i.strDevice == row.info.strDevice;
        });
        if (it != found.end()) {
            row.info = *it;
            found.erase(it);
        }
        rows.push_back(row);
    }
    for (const SerialPortInfo& info : found) rows.push_back(Row{info.strDevice, info});

    if (bJson) {
        for (const Row& r : rows) {
            std::fprintf(
                out,
                "{\"name\":%s,\"device\":%s,\"by_id\":%s,\"description\":%s,\"vendor_id\":%s,"
                "\"product_id\":%s,\"serial\":%s}\n",
                JsonString(r.name).c_str(), JsonString(r.info.strDevice).c_str(),
                JsonString(r.info.strById).c_str(), JsonString(r.info.strDescription).c_str(),
                JsonString(r.info.strVendorId).c_str(), JsonString(r.info.strProductId).c_str(),
                JsonString(r.info.strSerial).c_str());
        }
        return 0;
    }
    size_t w[5] = {4, 6, 5, 11, 7};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.name.size());
        w[1] = std::max(w[1], r.info.strDevice.size());
        w[2] = std::max(w[2], Or(r.info.strById).size());
        w[3] = std::max(w[3], Or(r.info.strDescription).size());
        w[4] = std::max(w[4], Or(Usb(r.info)).size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, const std::string& e, const std::string& f) {
        std::fprintf(out, "%-*s  %-*s  %-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), a.c_str(),
                     static_cast<int>(w[1]), b.c_str(), static_cast<int>(w[2]), c.c_str(),
                     static_cast<int>(w[3]), d.c_str(), static_cast<int>(w[4]), e.c_str(),
                     f.c_str());
    };
    line("Name", "Device", "By id", "Description", "USB", "Serial");
    for (const Row& r : rows) {
        line(r.name, r.info.strDevice, Or(r.info.strById), Or(r.info.strDescription),
             Or(Usb(r.info)), Or(r.info.strSerial));
    }
    return 0;
}
