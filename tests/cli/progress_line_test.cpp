// The terminal's progress line fitted to the width: the bar and the byte counts give way before
// any number, a long port name loses its middle, the status is cut last and visibly.
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ProgressFigures LargeImage() {
    ProgressFigures f;
    f.nPercent = 96;
    f.nBytesSent = 8123456;
    f.nTotalBytes = 8388608;
    f.nPacketsSent = 7933;
    f.nPackets = 8192;
    f.strRate = "11.2 kB/s";
    f.strElapsed = "12:05";
    f.strLeft = "00:24";
    f.nRetry = 3;
    f.nUnknownByte = 0x41;
    f.strStatus = "Sendig data packet";
    return f;
}

bool Has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
}

// Every number a technician reads off the line, whole.
void ExpectEveryNumber(const std::string& line) {
    for (const char* number : {" 96%", "7933/8192 pk", "11.2 kB/s", "12:05", "left 00:24",
                               "retry 3", "got 0x41"})
        EXPECT_TRUE(Has(line, number)) << number << " in " << line;
}

TEST(ProgressLine, UnlimitedIsTheWholeLine) {
    EXPECT_EQ(FitProgressLine(LargeImage(), 0),
              "[###################-]  96% 8123456/8388608 B 7933/8192 pk 11.2 kB/s 12:05 left "
              "00:24  retry 3  got 0x41  Sendig data packet");
}

struct WidthCase {
    size_t nColumns;
    const char* bar;        // the bar the line starts with, "" for none
    bool bWholeBytes;
    bool bWholeStatus;
};

TEST(ProgressLine, WhatGivesWayAsTheTerminalNarrows) {
    const WidthCase cases[] = {
        {200, "[###################-]", true, true},
        {124, "[###################-]", true, true},  // exactly the whole line
        {123, "[##################-]", true, true},   // the bar narrows first
        {112, "[#######-]", true, true},
        {111, "[############-]", false, true},  // then the counts shorten and the bar widens
        {106, "[#######-]", false, true},
        {105, "", false, true},  // then the bar goes
        {95, "", false, true},
        {94, "", false, false},  // the status last, cut with the mark
        {80, "", false, false},
        {78, "", false, false},  // the narrowest that keeps every number
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.nColumns);
        const std::string line = FitProgressLine(LargeImage(), c.nColumns);
        EXPECT_LE(line.size(), c.nColumns) << line;
        ExpectEveryNumber(line);
        EXPECT_EQ(line.rfind(c.bar, 0), 0u) << line;
        if (std::string(c.bar).empty()) {
            EXPECT_FALSE(Has(line, "[")) << line;
        }
        EXPECT_EQ(Has(line, "8123456/8388608 B"), c.bWholeBytes) << line;
        if (!c.bWholeBytes) {
            EXPECT_TRUE(Has(line, "8.1M/8.4M B")) << line;
        }
        EXPECT_EQ(Has(line, "Sendig data packet"), c.bWholeStatus) << line;
        if (!c.bWholeStatus) {
            EXPECT_EQ(line.substr(line.size() - 3), "...") << line;
        }
    }
}

TEST(ProgressLine, NeverWiderThanTheTerminal) {
    ProgressFigures f = LargeImage();
    f.strPort = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    for (size_t n = 1; n <= 220; ++n) {
        const std::string line = FitProgressLine(f, n);
        EXPECT_LE(line.size(), n) << line;
        if (n >= 100) ExpectEveryNumber(line);
    }
}

TEST(ProgressLine, ALongPortNameLosesItsMiddleNotTheNumbers) {
    ProgressFigures f = LargeImage();
    f.strPort = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    const std::string line = FitProgressLine(f, 120);
    ExpectEveryNumber(line);
    EXPECT_EQ(line.rfind("/dev/serial", 0), 0u) << line;
    EXPECT_TRUE(Has(line, "port0 ")) << line;  // the end, where the adapter's number is
    EXPECT_TRUE(Has(line, "...")) << line;
}

TEST(ProgressLine, ACutNeverSplitsACharacter) {
    ProgressFigures f = LargeImage();
    f.strPort = "/dev/serial/by-id/прошивка-адаптер-номер-девять";  // two bytes a letter
    f.strStatus = "Статус: передача пакета данных";
    for (size_t n = 1; n <= 160; ++n) {
        const std::string line = FitProgressLine(f, n);
        ASSERT_LE(line.size(), n);
        // No continuation byte without its lead byte before it, none left open at the end.
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if ((c & 0xC0) == 0x80) {
                ASSERT_GT(i, 0u) << n;
                EXPECT_NE(static_cast<unsigned char>(line[i - 1]) & 0x80, 0) << n << ": " << line;
            }
        }
        if (!line.empty()) {
            EXPECT_NE(static_cast<unsigned char>(line.back()) & 0xC0, 0xC0) << n;
        }
    }
}

}  // namespace
