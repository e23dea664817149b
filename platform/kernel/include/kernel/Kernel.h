// Everything a driver written against this layer includes.
#pragma once

#include "kernel/Io.h"
#include "kernel/Ke.h"
#include "kernel/MountMgr.h"
#include "kernel/NtDef.h"
#include "kernel/Scsi.h"
#include "kernel/Zw.h"
