#pragma once
// The byte protocol between this host and the receiver (IRD): control codes, states, frame
// layouts and limits. Everything the two sides must agree on lives here.

#include <cstdint>
#include <string_view>

// Who writes a control code on the line.
enum class CodeSender : std::uint8_t { Host, Receiver };

struct ControlCode {
    std::uint8_t value;
    const char* name;
    CodeSender sender;
};

// Every control code, one byte each, and the side that writes it. The names in traces and logs,
// which bytes the host reacts to, the simulator, the test hosts and the fuzz corpus script all
// read this table (the script parses it: keep one row a line). The host writes its codes exactly
// as listed; the receiver's bytes are ORed with CMD_RECEIVED_MASK before they are compared or
// shown. 0xEE is no code.
// clang-format off
inline constexpr ControlCode CONTROL_CODES[] = {
    {0xE1, "CMD_CONNECT_REQ",         CodeSender::Host},      // repeated until the receiver answers
    {0xE2, "CMD_CONNECT_ACK",         CodeSender::Receiver},  // answer to the connect request
    {0xE3, "CMD_HEADER_REQ",          CodeSender::Receiver},  // asks for the image header
    {0xE4, "CMD_HEADER_ACK",          CodeSender::Receiver},  // header accepted
    {0xE5, "CMD_HEADER_NACK",         CodeSender::Receiver},  // header refused
    {0xE6, "CMD_HEADER_TRANSFER_ACK", CodeSender::Host},      // answers both header ACK and NACK
    {0xE7, "CMD_DATA_REQ",            CodeSender::Receiver},  // asks for the next packet
    {0xE8, "CMD_DATA_ACK",            CodeSender::Receiver},  // packet accepted
    {0xE9, "CMD_DATA_NACK",           CodeSender::Receiver},  // packet refused
    {0xEA, "CMD_DATA_TRANSFER_ACK",   CodeSender::Host},      // answers both data ACK and NACK
    {0xEB, "CMD_TERMINATE_REQ",       CodeSender::Receiver},  // image stored, ends the transfer
    {0xEC, "CMD_TERMINATE_FAIL_REQ",  CodeSender::Receiver},  // ends the transfer, it failed
    {0xED, "CMD_TERMINATE_ACK",       CodeSender::Host},      // answers a terminate, or cancels
    {0xEF, "CMD_CONNECT_RE_ACK",      CodeSender::Host},      // confirms the connection
};
// clang-format on

// Never defined: ControlCodeNamed reaches it only for a name the table lacks, and a call of it
// is no constant, so that name fails to compile.
void NoControlCodeOfThatName();

consteval std::uint8_t ControlCodeNamed(std::string_view name) {
    for (const ControlCode& code : CONTROL_CODES)
        if (name == code.name) return code.value;
    NoControlCodeOfThatName();
    return 0;
}

// The codes by name, for the code that writes or expects one; their values come from the table.
constexpr std::uint8_t CMD_CONNECT_REQ = ControlCodeNamed("CMD_CONNECT_REQ");
constexpr std::uint8_t CMD_CONNECT_ACK = ControlCodeNamed("CMD_CONNECT_ACK");
constexpr std::uint8_t CMD_HEADER_REQ = ControlCodeNamed("CMD_HEADER_REQ");
constexpr std::uint8_t CMD_HEADER_ACK = ControlCodeNamed("CMD_HEADER_ACK");
constexpr std::uint8_t CMD_HEADER_NACK = ControlCodeNamed("CMD_HEADER_NACK");
constexpr std::uint8_t CMD_HEADER_TRANSFER_ACK = ControlCodeNamed("CMD_HEADER_TRANSFER_ACK");
constexpr std::uint8_t CMD_DATA_REQ = ControlCodeNamed("CMD_DATA_REQ");
constexpr std::uint8_t CMD_DATA_ACK = ControlCodeNamed("CMD_DATA_ACK");
constexpr std::uint8_t CMD_DATA_NACK = ControlCodeNamed("CMD_DATA_NACK");
constexpr std::uint8_t CMD_DATA_TRANSFER_ACK = ControlCodeNamed("CMD_DATA_TRANSFER_ACK");
constexpr std::uint8_t CMD_TERMINATE_REQ = ControlCodeNamed("CMD_TERMINATE_REQ");
constexpr std::uint8_t CMD_TERMINATE_FAIL_REQ = ControlCodeNamed("CMD_TERMINATE_FAIL_REQ");
constexpr std::uint8_t CMD_TERMINATE_ACK = ControlCodeNamed("CMD_TERMINATE_ACK");
constexpr std::uint8_t CMD_CONNECT_RE_ACK = ControlCodeNamed("CMD_CONNECT_RE_ACK");

// Receivers clear bit 5 on some lines; the host treats 0xC0..0xDF as the code 0x20 higher.
constexpr std::uint8_t CMD_RECEIVED_MASK = 0x20;

// The protocol states, numbered as the receiver's documentation numbers them.
enum TransferState : std::int32_t {
    STATUS_SEND_CONNECT_REQ = 0,
    STATUS_WAIT_CONNECT_ACK = 1,
    STATUS_SEND_CONNECT_RE_ACK = 2,
    STATUS_WAIT_HEADER_REQ = 3,
    STATUS_SEND_HEADER = 4,
    STATUS_WAIT_HEADER_ACK = 5,
    STATUS_SEND_HEADER_ACK = 6,
    STATUS_SEND_HEADER_NACK = 7,
    STATUS_WAIT_DATA_REQ = 8,
    STATUS_SEND_DATA = 9,
    STATUS_WAIT_DATA_ACK = 10,
    STATUS_SEND_DATA_ACK = 11,
    STATUS_SEND_DATA_NACK = 12,
    STATUS_WAIT_TERMINATE_REQ = 13,
    STATUS_SEND_SUCCESS_TERMINATE_ACK = 14,
    STATUS_SEND_FAIL_TERMINATE_ACK = 15,
    STATUS_END = 16,
    STATUS_ERREND = 17,
    STATUS_IDLE = 18,
};

// Image file layout: a 64-byte header (little-endian magic at 0, data size at 28), then the data.
constexpr std::uint32_t IMAGE_HEADER_SIZE = 64;
constexpr std::uint32_t IMAGE_MAGIC_OFFSET = 0;
constexpr std::uint32_t IMAGE_SIZE_OFFSET = 28;
constexpr std::uint32_t MAGIC_IRD_UPGRADE = 0x04212500;   // .auc, "IRD upgrade code file"
constexpr std::uint32_t MAGIC_BOOT_UPGRADE = 0x04212510;  // .buc, "Boot upgrade code file"

// Data packet: mark, 1021 payload bytes, 16-bit payload sum stored high byte first.
constexpr std::uint32_t DATA_PACKET_SIZE = 1024;
constexpr std::uint32_t DATA_PAYLOAD_SIZE = 1021;
constexpr std::uint8_t DATA_PACKET_MARK = 0x47;
constexpr std::uint32_t DATA_CHECKSUM_OFFSET = 1 + DATA_PAYLOAD_SIZE;

// The final packet index travels in 16 bits, so 65,536 packets is the most an image can have.
constexpr std::uint32_t MAX_PACKET_COUNT = 65536;
constexpr std::uint32_t MAX_IMAGE_DATA_SIZE = MAX_PACKET_COUNT * DATA_PAYLOAD_SIZE - 1;

// More consecutive failed steps than this end the transfer ("IRD No response").
constexpr std::uint32_t MAX_RETRY = 1500;

// The same packet refused this many times in a row ends the transfer ("Download Fail."): a
// receiver one slot out of step with the host refuses the packet it is given for ever, and
// every one of those steps succeeds, so the retry limit never comes.
constexpr std::uint32_t MAX_REFUSALS = 16;

// The line: 115200 baud, no parity, 8 data bits, 1 stop bit.
constexpr int LINE_BAUD_RATE = 115200;
constexpr const char* LINE_SETTINGS_FORMAT = "%d,N,8,1";
