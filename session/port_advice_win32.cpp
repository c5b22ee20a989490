// Windows does not say which program holds a port, so the advice points to where the user can
// look: Device Manager for the names the machine has, the programs that use serial ports for a
// busy one.
#include <cerrno>

#include "port_advice.h"

std::vector<std::string> CPortAdvice::Holders(const std::string&) {
    return {};
}

bool CPortAdvice::Vanished(const std::string&, std::string&) {
    // An unplugged adapter shows as failing reads and writes; the retry limit, --wait or Ctrl-C
    // end the transfer, as in the window.
    return false;
}

std::string CPortAdvice::NamesHelp() {
    return "COM1, COM2... (--list-ports shows them; COM10 and above as typed)";
}

std::string CPortAdvice::ExamplePort(int n) {
    return n == 0 ? "COM3" : "COM12";
}

std::string CPortAdvice::Advise(const std::string& portName, int err) {
    if (err == EBUSY || err == EACCES) {
        return portName +
               " is held by another program (a terminal program, another sender, a modem or "
               "sync tool): end it and try again.";
    }
    if (err == ENOENT) {
        return "There is no " + portName +
               " here: quorvel-send --list-ports shows the serial ports this machine has "
               "(Device Manager, Ports (COM & LPT), shows them too).";
    }
    return "";
}
