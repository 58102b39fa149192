// Everything the module uses of the foundation library.
#pragma once

#include "quenby/henvironment.h"
#include "quenby/hfilelog.h"
#include "quenby/hfileversion.h"
#include "quenby/hieutil.h"
#include "quenby/hinifile.h"
#include "quenby/hlanmgrstr.h"
#include "quenby/hlist.h"
#include "quenby/hprocess.h"
#include "quenby/hsharememcall.h"
#include "quenby/hstring.h"
