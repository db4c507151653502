// probe_version and footer_extent: the cheap probes of a file's first and last bytes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velto_native {

extern PyMethodDef kProbeVersionDef;
extern PyMethodDef kFooterExtentDef;

}  // namespace velto_native
