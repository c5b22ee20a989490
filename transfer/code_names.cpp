#include "code_names.h"

#include "protocol.h"

const char* CodeName(std::uint8_t code) {
    switch (code) {
        case CMD_CONNECT_REQ:
            return "CMD_CONNECT_REQ";
        case CMD_CONNECT_ACK:
            return "CMD_CONNECT_ACK";
        case CMD_HEADER_REQ:
            return "CMD_HEADER_REQ";
        case CMD_HEADER_ACK:
            return "CMD_HEADER_ACK";
        case CMD_HEADER_NACK:
            return "CMD_HEADER_NACK";
        case CMD_HEADER_TRANSFER_ACK:
            return "CMD_HEADER_TRANSFER_ACK";
        case CMD_DATA_REQ:
            return "CMD_DATA_REQ";
        case CMD_DATA_ACK:
            return "CMD_DATA_ACK";
        case CMD_DATA_NACK:
            return "CMD_DATA_NACK";
        case CMD_DATA_TRANSFER_ACK:
            return "CMD_DATA_TRANSFER_ACK";
        case CMD_TERMINATE_REQ:
            return "CMD_TERMINATE_REQ";
        case CMD_TERMINATE_FAIL_REQ:
            return "CMD_TERMINATE_FAIL_REQ";
        case CMD_TERMINATE_ACK:
            return "CMD_TERMINATE_ACK";
        case CMD_CONNECT_RE_ACK:
            return "CMD_CONNECT_RE_ACK";
        default:
            return nullptr;
    }
}

bool IsReceiverCode(std::uint8_t code) {
    switch (code) {
        case CMD_CONNECT_ACK:
        case CMD_HEADER_REQ:
        case CMD_HEADER_ACK:
        case CMD_HEADER_NACK:
        case CMD_DATA_REQ:
        case CMD_DATA_ACK:
        case CMD_DATA_NACK:
        case CMD_TERMINATE_REQ:
        case CMD_TERMINATE_FAIL_REQ:
            return true;
        default:
            return false;
    }
}
