// Constructors and copies of the data-centre records. They live in the library so that every
// list the library fills is destroyed with the library's own destructors.
#include "ostrel/policy_types.h"

HIPPortFromTo_Local::HIPPortFromTo_Local() = default;
HIPPortFromTo_Local::~HIPPortFromTo_Local() = default;
HIPPortFromTo_Local::HIPPortFromTo_Local(const HIPPortFromTo_Local&) = default;
HIPPortFromTo_Local& HIPPortFromTo_Local::operator=(const HIPPortFromTo_Local&) = default;

HIPGroup_Local::HIPGroup_Local() = default;
HIPGroup_Local::~HIPGroup_Local() = default;
HIPGroup_Local::HIPGroup_Local(const HIPGroup_Local&) = default;
HIPGroup_Local& HIPGroup_Local::operator=(const HIPGroup_Local&) = default;

DBDataControlPolicy5_Local::DBDataControlPolicy5_Local() = default;
DBDataControlPolicy5_Local::~DBDataControlPolicy5_Local() = default;
DBDataControlPolicy5_Local::DBDataControlPolicy5_Local(const DBDataControlPolicy5_Local&) = default;
DBDataControlPolicy5_Local& DBDataControlPolicy5_Local::operator=(const DBDataControlPolicy5_Local&) = default;
