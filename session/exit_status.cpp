/*
 * Tests an exit status against the four that count as refusals.
 */
#include "exit_status.h"

bool IsRefusalStatus(int nExitStatus) {
    return nExitStatus == EXIT_IMAGE_REFUSED || nExitStatus == EXIT_PORT_UNUSABLE ||
           nExitStatus == EXIT_INTERNAL || nExitStatus == EXIT_USAGE;
}
