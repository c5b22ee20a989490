#pragma once
// One word for how a transfer ended, for the tables that tests and the soak print.

#include "transfer/transfer_outcome.h"

const char* OutcomeWord(TransferOutcome outcome);
