// The run report as one JSON document, for scripts: everything the text
// summary says, under the field names docs/report.md lists. Times of day are
// the logger's, as written; drifts are {"value", "uncertainty", "seconds"}
// in ppm (uncertainty: half the 95 % interval), null where not known.
#pragma once

#include <string>

#include "report/run_folder.h"
#include "report/run_summary.h"

std::string SummaryJson(const RunFolder& folder, const RunSummary& summary);
