#pragma once
// CWindowBench: what the window's tests against real transfers stand on. COM1 is the receiver
// simulator; COM2..COM4 point at idle pseudo-terminals, so that nothing here can reach the
// machine's own serial ports; a folder for the images; every message box answered and recorded;
// the window itself. A test object holds one: its initTestCase opens the spares, its init the
// window, its cleanup closes that again.
//
// Thread contract: the test's (user-interface) thread only.

#include <QFileDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

#include "box_accepter.h"
#include "com_ptys.h"
#include "host_codes.h"
#include "serial/port_map.h"
#include "sim/ird_simulator.h"
#include "test_image.h"
#include "transfer/upgrade_image.h"
#include "ui/loader_dlg.h"
#include "window_ports.h"

class CWindowBench {
protected:
    // For the whole test case: no adapter found, COM2..COM4 and the image folder. False when the
    // spare pseudo-terminals did not open.
    bool OpenSpares() {
        FindNoAdapters();
        m_spare = std::make_unique<CComPtys>(2);
        m_images = std::make_unique<CTestImages>();
        return m_spare->Ok();
    }
    void CloseSpares() { m_spare.reset(); }

    // For each test: a fresh simulator on COM1 (open, not started), the box accepter and the
    // window, shown. Empty when that worked, else what went wrong.
    std::string OpenWindow() {
        m_sim = std::make_unique<CIrdSimulator>();
        if (!m_sim->Open()) return m_sim->LastError();
        CPortMap::Redirect(1, m_sim->SlavePath());
        m_boxes = std::make_unique<CBoxAccepter>();
        m_dlg = std::make_unique<CLoaderDlg>();
        m_dlg->show();
        return std::string();
    }
    // The window first: its worker calls the simulator's line until it goes.
    void CloseWindow() {
        m_dlg.reset();
        m_boxes.reset();
        m_sim.reset();
    }

    // A fresh image of size bytes in the folder, patterned after its serial number; its path.
    QString Image(std::uint32_t size, std::uint32_t magic = MAGIC_IRD_UPGRADE) {
        const std::string name =
            "image" + std::to_string(++m_nImages) + (magic == MAGIC_IRD_UPGRADE ? ".auc" : ".buc");
        return QString::fromStdString(
            m_images->WriteImage(name, CTestImages::Pattern(size, m_nImages), magic));
    }
    // The receiver started with options, and the file chooser answering a fresh image of size
    // bytes: the image's path, or empty when the receiver did not start.
    QString StartWithImage(const SimOptions& options, std::uint32_t size = 3000) {
        m_sim->SetOptions(options);
        if (!m_sim->Start()) return QString();
        const QString path = Image(size);
        m_dlg->SetChooser([path](QFileDialog&) { return path; });
        return path;
    }

    // Every code of that value the host wrote, as the receiver saw it.
    int HostCodeCount(std::uint8_t code) const { return ::HostCodeCount(m_sim->Log(), code); }

    std::unique_ptr<CComPtys> m_spare;
    std::unique_ptr<CTestImages> m_images;
    std::unique_ptr<CIrdSimulator> m_sim;
    std::unique_ptr<CBoxAccepter> m_boxes;
    std::unique_ptr<CLoaderDlg> m_dlg;

private:
    std::uint32_t m_nImages = 0;
};
