/*
 * Defines HTsGetStatus's default constructor and destructor out of line.
 */
#include "vantrel/htsgetstatus.h"

HTsGetStatus::HTsGetStatus() = default;
HTsGetStatus::~HTsGetStatus() = default;
