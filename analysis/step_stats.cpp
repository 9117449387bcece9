#include "analysis/step_stats.h"
