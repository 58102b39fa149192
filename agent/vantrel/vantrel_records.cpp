// Constructors and copies of the disk-status library's records.
#include "vantrel/htsgetstatus.h"

HTsGetStatus::HTsGetStatus() = default;
HTsGetStatus::~HTsGetStatus() = default;
