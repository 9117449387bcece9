#include "analysis/step_capture.h"
